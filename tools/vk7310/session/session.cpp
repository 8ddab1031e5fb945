#include "session/session.h"

#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "nt/verifier.h"
#include "platform_setup.h"

namespace vk7310 {

Session::Session(Printer& printer, SessionOptions options)
    : trace(options.trace), printer_(printer), options_(options) {
    if (options_.realClock) {
        host::useRealClock();
    } else {
        host::useVirtualClock();
        // The tool is the only thread outside the platform: a wait of its that nothing can
        // end ends at once instead of blocking for ever.
        host::setEndWaitsNothingCanEnd(true);
    }
    registerDriverMessages();
}

Session::~Session() {
    if (!finished_) tearDown();
}

bool Session::execute(const Statement& statement) {
    Result result;
    result.line = statement.line;
    result.command = statement.text;
    printer_.begin(statement.text, statement.kind == StatementKind::Narration);
    statement.action(*this, result);
    if (trace) showTraffic(statement.line);
    printer_.result(result);
    switch (statement.kind) {
        case StatementKind::Expectation:
            ++summary_.expectations;
            if (!result.ok) ++summary_.failedExpectations;
            // "expect ok=false" after a command that failed as it should: the failure was the
            // point, not a fault of the run.
            if (result.ok && result.fields.value("expected_failure", false) && !previous_.ok &&
                !previousExcused_) {
                --summary_.failedCommands;
                previousExcused_ = true;
            }
            break;
        case StatementKind::Command:
            ++summary_.commands;
            if (!result.ok) ++summary_.failedCommands;
            previous_ = std::move(result);
            previousExcused_ = false;
            return previous_.ok;
        case StatementKind::Narration:
            break;
    }
    return result.ok;
}

PluggedReader* Session::readerFor(const std::optional<std::uint64_t>& number, Result& result) {
    if (number) {
        if (*number < kMaxReaders && readers[*number]) return &*readers[*number];
        result.fail("no reader " + std::to_string(*number) + " is plugged");
        return nullptr;
    }
    for (auto& r : readers) {
        if (r) return &*r;
    }
    result.fail("no reader is plugged (reader plug)");
    return nullptr;
}

OpenReader* Session::current(Result& result) {
    if (open.empty()) {
        result.fail("no reader is open (open N)");
        return nullptr;
    }
    return &open.back();
}

PDEVICE_EXTENSION Session::extensionOf(const OpenReader& reader) const {
    for (const auto& h : host::io::openHandles()) {
        if (h.handle == reader.handle && !h.deviceDeleted && h.device) {
            return static_cast<PDEVICE_EXTENSION>(h.device->DeviceExtension);
        }
    }
    return nullptr;
}

void Session::pass(host::Nanos duration) {
    LARGE_INTEGER interval;
    interval.QuadPart = -(duration / 100);
    if (interval.QuadPart == 0) return;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

std::string Session::resolvePath(const std::string& name) const {
    if (name.empty() || name[0] == '/' || options_.baseDirectory.empty()) return name;
    return options_.baseDirectory + "/" + name;
}

void Session::markTraced() {
    for (auto& r : readers) {
        if (!r) continue;
        const auto exchanges = r->reader->registers().exchanges();
        if (!exchanges.empty()) r->traced = exchanges.back().number;
    }
}

void Session::showTraffic(int line) {
    for (auto& r : readers) {
        if (!r) continue;
        for (const auto& e : r->reader->registers().exchanges()) {
            if (e.number <= r->traced) continue;
            printer_.ccid(r->number, line, e.command, {}, false);
            for (const auto& extension : e.timeExtensions) printer_.ccid(r->number, line, extension, e.command, true);
            if (e.timeExtensionsNotKept > 0) printer_.ccidNotKept(r->number, line, e.timeExtensionsNotKept);
            if (!e.reply.empty()) printer_.ccid(r->number, line, e.reply, e.command, true);
            r->traced = e.number;
        }
    }
}

void Session::tearDown() {
    for (auto& o : open) {
        for (auto& p : o.pending) {
            p.request.cancel();
            p.request.wait();
        }
        o.pending.clear();
        host::io::close(o.handle);
    }
    open.clear();
    if (driver) host::io::unloadDriver(driver);
    driver = nullptr;
    // The closing tear-down belongs to no line of the script.
    if (trace) showTraffic(0);
    for (auto& r : readers) {
        if (!r) continue;
        host::unmapPorts(*r->reader);
        host::registry::deleteValue(kDiscoveryKey, discoveryValueName(r->number));
        r.reset();
    }
    finished_ = true;
}

Summary Session::finish() {
    if (!finished_) tearDown();
    host::verifier::checkQuiescent();
    for (const auto& v : host::verifier::takeViolations()) {
        summary_.verifierFindings.push_back(std::string(host::verifier::checkName(v.check)) + ": " + v.detail);
    }
    printer_.summary(summary_);
    return summary_;
}

host::io::IoResult sendRequest(Session& session, Result& result, ULONG code, const Bytes& input,
                               std::size_t outputSize) {
    OpenReader* reader = session.current(result);
    if (!reader) return {};
    auto io = host::io::deviceIoControl(reader->handle, code, input, outputSize);
    result.status = io.status;
    result.information = io.information;
    result.reply = io.output;
    return io;
}

}  // namespace vk7310
