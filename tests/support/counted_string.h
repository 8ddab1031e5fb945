// A counted string over a name as drivers build them: Length covers the whole name, embedded
// zeros included, and nothing follows it in the counted part.
#pragma once

#include <ntdef.h>

#include <string>
#include <utility>

namespace vktest {

class Counted {
public:
    explicit Counted(std::u16string text) : text_(std::move(text)) {
        string_.Length = string_.MaximumLength = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
        string_.Buffer = text_.data();
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    PUNICODE_STRING get() { return &string_; }

private:
    std::u16string text_;
    UNICODE_STRING string_{};
};

}  // namespace vktest
