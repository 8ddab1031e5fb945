// vk7310: the command people run to put emulated readers, their cards and the driver together
// and talk to the driver as an application would.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cards/profile.h"
#include "modes/modes.h"

namespace {

// The callback keeps a reference to options, so they must outlive the parse. demo, run and shell
// share one ModeOptions, which works because exactly one subcommand is accepted. clockDefault is
// only shown in the help text; the actual default is the value realClock holds before --clock is
// applied.
void addCommonOptions(CLI::App& command, vk7310::ModeOptions& options, const char* clockDefault) {
    command.add_flag("--json", options.json, "one JSON object per line for every result and CCID message");
    command.add_flag("--trace", options.trace, "start with the CCID trace on");
    command.add_option_function<std::string>(
               "--clock", [&options](const std::string& clock) { options.realClock = clock == "real"; },
               std::string("virtual (deterministic, waits pass at once) or real; default ") + clockDefault)
        ->check(CLI::IsMember({"virtual", "real"}));
    command.add_option("--pcap", options.pcap,
                       "write the CCID traffic to FILE as a USB capture (pcap, Linux usbmon) for Wireshark")
        ->type_name("FILE");
}

int listProfiles() {
    // Names are padded to 22 columns to line up the descriptions; a longer name is printed whole
    // and pushes its description to the right.
    for (const auto& p : vk7310::builtinProfiles()) std::printf("%-22s %s\n", p.name.c_str(), p.description.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vk7310: the Veskarn 7310 driver on its emulated readers and cards"};
    // Exactly one subcommand must be given, otherwise parsing fails and the exit code is 2.
    app.require_subcommand(1);
    vk7310::ModeOptions options;
    std::string script;

    auto* demo = app.add_subcommand("demo", "run the demonstration on the embedded default set-up");
    addCommonOptions(*demo, options, "virtual");
    auto* run = app.add_subcommand("run", "run a script of commands; exit 0 when all ran and every expect held");
    run->add_option("FILE", script, "the script")->required();
    addCommonOptions(*run, options, "virtual");
    auto* shell = app.add_subcommand("shell", "the interactive shell");
    addCommonOptions(*shell, options, "real");
    auto* profiles = app.add_subcommand("profiles", "list the built-in card profiles");
    auto* pcsc = app.add_subcommand("pcsc", "a request to the PC/SC handler's control socket: insert PROFILE, "
                                            "remove, fault KIND [ARG] [count=N|always] [after=N], status");
    std::vector<std::string> pcscRequest;
    std::string pcscSocket;
    unsigned pcscUnit = 0;
    // REQUEST gathers all positional words. Items such as count=N have no leading dashes, so they
    // reach the request as words and are not taken for options of this program.
    pcsc->add_option("REQUEST", pcscRequest, "the request's words")->required();
    pcsc->add_option("--socket", pcscSocket, "the socket; default: the handler's default one for --unit")
        ->type_name("PATH");
    // The unit only matters when --socket is absent, because a given socket path is used as it is.
    pcsc->add_option("--unit", pcscUnit, "the unit whose default socket to use; default 0")
        ->check(CLI::Range(0u, 9u));

    // The shell runs on the real clock unless told otherwise, so that the driver's threads go
    // on while the user types.
    bool clockGiven = false;
    // This runs before the shell's own options are applied, so a plain "shell" gets the real clock
    // and "shell --clock virtual" still sets it back to false. The other subcommands never trigger
    // it and keep the virtual clock.
    shell->preparse_callback([&](std::size_t) { options.realClock = true; });
    (void)clockGiven;

    try {
        // The help requests are themselves kinds of ParseError, so their handlers must stand
        // before the general one; otherwise asking for help would end with code 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit() is called here to print the message; its return value is dropped in favour of 2,
        // the code a script that cannot be parsed also gives.
        app.exit(e);
        return 2;
    }
    if (demo->parsed()) return vk7310::runDemo(options);
    if (run->parsed()) return vk7310::runScriptFile(script, options);
    if (shell->parsed()) return vk7310::runShell(options);
    if (profiles->parsed()) return listProfiles();
    if (pcsc->parsed()) return vk7310::runPcscClient(pcscRequest, pcscSocket, pcscUnit);
    // Only completes the function: a command line without a subcommand has already been refused by
    // the parser.
    return 2;
}
