# Writes OUTPUT, a C++ source holding every profile file given after the script as a raw string
# literal:  cmake -DOUTPUT=<file.cpp> -P embed_profiles.cmake <profile.json>...
set(delimiter "vkprofile")
set(files "")
set(after_script FALSE)
set(script_next FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  set(arg "${CMAKE_ARGV${i}}")
  if(after_script)
    list(APPEND files "${arg}")
  elseif(script_next)
    set(after_script TRUE)
  elseif(arg STREQUAL "-P")
    set(script_next TRUE)
  endif()
endforeach()

set(entries "")
foreach(file IN LISTS files)
  file(READ "${file}" text)
  get_filename_component(name "${file}" NAME)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains ')${delimiter}\"', which would end its literal early")
  endif()
  string(APPEND entries "    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()

set(body "")
if(entries STREQUAL "")
  set(body "std::span<const EmbeddedProfile> embeddedProfiles() {\n    return {};\n}\n")
else()
  string(CONCAT body
    "namespace {\n\nconst EmbeddedProfile kProfiles[] = {\n${entries}};\n\n}  // namespace\n\n"
    "std::span<const EmbeddedProfile> embeddedProfiles() {\n    return kProfiles;\n}\n")
endif()

string(CONCAT source
  "// Generated from profiles/*.json by embed_profiles.cmake; edit the profiles, not this.\n"
  "#include \"cards/embedded_profiles.h\"\n\n"
  "namespace vk7310 {\n\n${body}\n}  // namespace vk7310\n")
file(WRITE "${OUTPUT}" "${source}")
