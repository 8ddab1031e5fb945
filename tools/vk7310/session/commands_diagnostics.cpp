// Looking at what happened and making things go wrong: the CCID trace, the event log, the
// verifier, the emulated reader's state, injected faults, time passing, narration, help and
// expectations on the previous command.
#include <ntddk.h>

#include <cstdio>

#include "emu/card/t1_card.h"
#include "emu/ccid/ccid.h"
#include "nt/clock.h"
#include "nt/event_log.h"
#include "nt/fault_injection.h"
#include "nt/status_names.h"
#include "nt/verifier.h"
#include "output/format.h"
#include "session/commands.h"
#include "session/session.h"

namespace vk7310 {
namespace {

// Like the other compile functions here, it reads and checks its arguments while the line is
// compiled and returns an action that runs later. The action captures values by copy, since it
// gets only the session and the result when it runs, not the Args.
Action compileTrace(Args& a) {
    const bool on = a.choice("on or off", {"on", "off"}) == "on";
    return [on](Session& s, Result& r) {
        // Traffic from before the trace was switched on is not shown.
        if (on && !s.trace) s.markTraced();
        s.trace = on;
        r.fields["trace"] = on;
        r.say(on ? "CCID trace on" : "CCID trace off");
    };
}

Action compileLog(Args&) {
    return [](Session&, Result& r) {
        Json list = Json::array();
        for (const auto& e : host::eventlog::entries()) {
            // Line ends at the tail are cut off because each entry is said as one line; the
            // printer would show them as \x0A.
            std::string text = host::eventlog::render(e);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            list.push_back({{"serial", e.serial},
                            {"time_ms", e.time / host::kMillisecond},
                            {"source", e.source},
                            {"error_code", hex32(e.errorCode)},
                            {"final_status", statusText(e.finalStatus)},
                            {"text", text}});
            r.say(hex32(e.errorCode) + " " + e.source + ": " + text);
        }
        if (list.empty()) r.say("the event log is empty");
        r.fields["entries"] = list;
    };
}

// Findings are only listed: the command itself still succeeds when there are some.
Action compileVerifier(Args&) {
    return [](Session&, Result& r) {
        Json list = Json::array();
        for (const auto& v : host::verifier::violations()) {
            list.push_back({{"check", host::verifier::checkName(v.check)}, {"detail", v.detail}});
            r.say(std::string(host::verifier::checkName(v.check)) + ": " + v.detail);
        }
        if (list.empty()) r.say("no findings");
        r.fields["findings"] = list;
    };
}

// ISO/IEC 7816-3 clock rate conversion and baud rate adjustment factors; 0 where reserved.
constexpr unsigned kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
// Indexed by the low four bits of the Fi/Di byte, as kFi is by the high four: 0x11 means Fi 372
// and Di 1, 0x95 means Fi 512 and Di 16.
constexpr unsigned kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

Action compileReaderState(Args& a) {
    // Reader numbers start at 0, so the highest one allowed is one below the count. Without a
    // number the choice is left to readerFor() at run time.
    const auto number = a.optionalNumber("reader number", kMaxReaders - 1);
    return [number](Session& s, Result& r) {
        PluggedReader* reader = s.readerFor(number, r);
        if (!reader) return;
        // One copy of the state serves the fields and the lines below, so that they agree with
        // each other.
        const auto st = reader->reader->firmware().state();
        const unsigned fi = kFi[st.fiDi >> 4], di = kDi[st.fiDi & 0x0F];
        const auto block = st.parameters.block();
        r.fields["reader"] = reader->number;
        r.fields["clock_ms"] = host::now() / host::kMillisecond;
        r.fields["card_present"] = st.slot.cardPresent;
        r.fields["powered"] = st.slot.powered;
        // Null while the card has no power, so that a leftover voltage class is not taken for one
        // being applied.
        r.fields["voltage"] = st.slot.powered ? Json(emu::voltageClassName(st.slot.voltage)) : Json(nullptr);
        r.fields["clock_code"] = st.clockCode;
        r.fields["clock_khz"] = st.clockKhz;
        r.fields["clock_status"] = st.clockStatus;
        r.fields["fi_di"] = hexNumber(st.fiDi);
        r.fields["fi"] = fi;
        r.fields["di"] = di;
        r.fields["guard_time"] = st.guardTime;
        r.fields["wtx_multiplier"] = st.wtxMultiplier;
        r.fields["active_mode"] = hexNumber(st.activeMode);
        r.fields["protocol"] = st.parameters.protocol;
        r.fields["parameters"] = hex(block);
        r.fields["waiting_integers"] = st.parameters.waitingIntegers();
        // The card's own speed, apart from "fi_di", which is the reader's: when the two differ,
        // the sides are not talking at the same rate.
        r.fields["card_fi_di"] = hexNumber(st.slot.cardFiDi);
        r.fields["card_silent"] = st.slot.silent;
        char line[200];
        // The string joined for the voltage is a temporary that lives until the whole snprintf
        // call ends, so its c_str() is valid there. It must not be moved into a pointer variable
        // ahead of the call.
        std::snprintf(line, sizeof(line), "platform clock %lld ms; card %s%s", static_cast<long long>(host::now() / host::kMillisecond),
                      st.slot.cardPresent ? "present" : "absent",
                      st.slot.powered ? (std::string(", powered at ") + emu::voltageClassName(st.slot.voltage)).c_str()
                                      : ", unpowered");
        r.say(line);
        std::snprintf(line, sizeof(line), "card clock code %u (%u kHz), Fi/Di 0x%02X (Fi %u, Di %u), guard time %u, "
                      "WTX multiplier %u, active mode 0x%02X",
                      st.clockCode, static_cast<unsigned>(st.clockKhz), st.fiDi, fi, di, st.guardTime,
                      st.wtxMultiplier, st.activeMode);
        r.say(line);
        // hexNumber() starts with "0x", which is cut off here because the text before it already
        // brings one.
        r.say("parameters in force: T=" + std::to_string(st.parameters.protocol) + " block " + hex(block) +
              " (waiting integers 0x" + hexNumber(st.parameters.waitingIntegers()).substr(2) + ")");
        if (st.slot.cardPresent) {
            r.say("the card runs at Fi/Di " + hexNumber(st.slot.cardFiDi) +
                  (st.slot.silent ? "; it refused a speed and stays silent until its next reset" : ""));
        }
    };
}

// Platform faults: calls of the platform that the driver makes, failed after some pass.

// "the next call fails", "2 calls fail after 3 pass", "every call fails after 1 passes".
std::string planText(const host::faults::Plan& plan) {
    // The endless marker is tested first, or it would be printed as a huge number of calls.
    std::string text = plan.count == host::faults::kAlways ? "every call fails"
                       : plan.count == 1                    ? "the next call fails"
                                                            : std::to_string(plan.count) + " calls fail";
    if (plan.after == 0) return text;
    return text + " after " + std::to_string(plan.after) + (plan.after == 1 ? " passes" : " pass");
}

// "count" is a string for an endless plan and a number otherwise, so the marker value itself never
// shows; readers of the JSON have to accept both.
Json planJson(host::faults::Call call, const host::faults::Plan& plan) {
    return {{"call", std::string(host::faults::nameOf(call))},
            {"count", plan.count == host::faults::kAlways ? Json("always") : Json(plan.count)},
            {"after", plan.after}};
}

// There is no default case, so that a compiler's switch warning can point at a Call added later.
// The return after the switch covers values outside the enumeration.
const char* callWhat(host::faults::Call call) {
    switch (call) {
        case host::faults::Call::PoolAllocation: return "pool allocations (ExAllocatePool)";
        case host::faults::Call::DeviceCreation: return "device creation (IoCreateDevice)";
        case host::faults::Call::LinkCreation: return "link creation (IoCreateSymbolicLink)";
        case host::faults::Call::ResourceClaim: return "resource claims (IoReportResourceUsage)";
        case host::faults::Call::LibraryInitialisation: return "the smart card library's initialisation (SmartcardInitialize)";
        case host::faults::Call::ThreadCreation: return "system thread creation (PsCreateSystemThread)";
        case host::faults::Call::ThreadReference: return "thread object references (ObReferenceObjectByHandle)";
    }
    return "?";
}

// With no call, shows what is armed.
Action compileFaultPlatform(Args& a) {
    const auto word = a.next();
    std::optional<host::faults::Call> call;
    // `call` stays empty both without a word and for "clear"; the `clear` flag below tells the two
    // apart at run time.
    if (word && *word != "clear") {
        call = host::faults::callNamed(*word);
        if (!call) a.fail("unknown platform call '" + *word + "' (pool, device, link, resources, library, thread, reference or clear)");
    }
    host::faults::Plan plan;
    if (const auto count = a.option("count")) {
        std::uint64_t n = 0;
        if (*count == "always") {
            plan.count = host::faults::kAlways;
        } else if (parseNumber(*count, &n) && n >= 1 && n < host::faults::kAlways) {
            plan.count = static_cast<unsigned>(n);
        } else {
            a.fail("bad count='" + *count + "' (a number from 1, or always)");
        }
    }
    // The upper limit keeps the value below the marker, so the cast to unsigned loses nothing.
    if (const auto after = a.numberOption("after", host::faults::kAlways - 1)) plan.after = static_cast<unsigned>(*after);
    // Options are noticed by what they change in the plan: count=3 without a call is refused,
    // while count=1 or after=0 equal the defaults and pass.
    if (!call && (plan.count != 1 || plan.after != 0)) a.fail("count= and after= go with a platform call");
    const bool clear = word && *word == "clear";
    return [call, plan, clear](Session&, Result& r) {
        if (call) {
            host::faults::arm(*call, plan);
            // This assignment replaces the whole object, so "fault" has to be added after it.
            r.fields = planJson(*call, plan);
            r.fields["fault"] = "platform";
            r.say(std::string("platform fault armed on ") + callWhat(*call) + ": " + planText(plan));
            return;
        }
        // Disarming comes before the listing, so after "clear" the list is empty and the message
        // below says so. Without "clear" the same loop only reports.
        if (clear) host::faults::disarmAll();
        Json armed = Json::array();
        for (host::faults::Call c : host::faults::kCalls) {
            // Calls with no plan armed give nothing and are skipped.
            const auto left = host::faults::armed(c);
            if (!left) continue;
            armed.push_back(planJson(c, *left));
            r.say(std::string(callWhat(c)) + ": " + planText(*left));
        }
        if (armed.empty()) r.say(clear ? "platform faults cleared" : "no platform fault is armed");
        r.fields["fault"] = "platform";
        r.fields["armed"] = armed;
    };
}

// Faults: the register interface's on the next commands, the firmware's on the next replies,
// the card's T=1 layer's on its next blocks or answers.
struct FaultRequest {
    std::string kind;
    // Its meaning goes with the kind: milliseconds for busy and latency, bytes for truncate,
    // extra-data and oversized, a number of blocks, extensions or NULL bytes, a multiplier, an
    // IFSC, a bError code, or which reserved bits to set.
    std::uint64_t amount = 0;
    // Used by busy alone; amount is then left at 0 and not used as a duration.
    bool forever = false;
    // "always" is stored as RegisterInterface::kEndless. The card and firmware layers have markers
    // of their own, so the value is translated before it goes to them.
    std::uint32_t count = 1;
    std::uint32_t after = 0;  // messages to let pass first
    std::optional<std::uint64_t> reader;
};

// Register faults count the commands the reader takes, firmware faults the replies it builds.
bool isReplyFault(const std::string& kind) {
    return kind == "error" || kind == "wrong-seq" || kind == "wrong-slot" || kind == "reserved-status" ||
           kind == "extra-data" || kind == "oversized";
}

// Card faults: the T=1 layer of the card in the slot, counting the blocks it sends
// (t1-edc) or receives (t1-lose), or the commands it answers (the others); and its T=0 layer,
// counting the command headers it takes.
bool isCardFault(const std::string& kind) {
    // With position 0, rfind() can match only at the very start, which makes this a prefix test.
    return kind.rfind("t1-", 0) == 0;
}
bool isCardT0Fault(const std::string& kind) {
    return kind.rfind("t0-", 0) == 0;
}
// For these two the argument already says how many blocks are hit, so compileFault() refuses
// count= and reports the argument as the count.
bool countsBlocks(const std::string& kind) {
    return kind == "t1-edc" || kind == "t1-lose";
}

// compileFault() accepts exactly these words, and `help fault` lists them in this order. A new
// kind also needs a branch in compileFault()'s action, which would otherwise report it as armed
// without doing anything, and a row in kFaultHelp, without which its help stays empty.
const std::vector<std::string> kFaultKinds = {
    "busy",      "time-extensions", "latency",         "withhold",   "truncate",    "hide-ready", "error",
    "wrong-seq", "wrong-slot",      "reserved-status", "extra-data", "oversized",   "t1-edc",     "t1-lose",
    "t1-wtx",    "t1-abort",        "t1-ifs",          "t0-nulls",   "t0-one-byte", "clear",      "platform"};

// Builds the card's T=1 fault from a request, as kind, value, how many and how many to let pass.
// Kinds it does not know give nullopt, so a t1- kind added to kFaultKinds has to be added here
// too: the caller dereferences the result unchecked.
std::optional<emu::T1Fault> cardFault(const std::string& kind, std::uint64_t amount, std::uint32_t count,
                                      std::uint32_t after) {
    using Kind = emu::T1Fault::Kind;
    // Each layer defines its own endless marker, so it is mapped here and not assumed to be the
    // same number.
    const std::uint32_t endless = count == emu::RegisterInterface::kEndless ? emu::T1Fault::kEndless : count;
    // Only t1-wtx and t1-ifs use this byte, and compileFault() limits them to 255 and 254, so
    // nothing is cut off. The block counts, up to 1048576, are taken from the full amount.
    const auto value = static_cast<std::uint8_t>(amount);
    if (kind == "t1-edc") return emu::T1Fault{Kind::EdcErrors, 0, static_cast<std::uint32_t>(amount), after};
    if (kind == "t1-lose") return emu::T1Fault{Kind::LoseBlocks, 0, static_cast<std::uint32_t>(amount), after};
    if (kind == "t1-wtx") return emu::T1Fault{Kind::Wtx, value, endless, after};
    if (kind == "t1-abort") return emu::T1Fault{Kind::Abort, 0, endless, after};
    if (kind == "t1-ifs") return emu::T1Fault{Kind::Ifs, value, endless, after};
    return std::nullopt;
}

emu::T0Fault cardT0Fault(const std::string& kind, std::uint64_t amount, std::uint32_t count,
                         std::uint32_t after) {
    const std::uint32_t endless = count == emu::RegisterInterface::kEndless ? emu::T0Fault::kEndless : count;
    // Every kind but t0-nulls becomes OneByte, so this may be called only once isCardT0Fault() has
    // said yes.
    const auto k = kind == "t0-nulls" ? emu::T0Fault::Kind::Nulls : emu::T0Fault::Kind::OneByte;
    return {k, static_cast<std::uint8_t>(amount), endless, after};
}

std::optional<std::uint8_t> ccidErrorCode(const std::string& text) {
    std::uint64_t number = 0;
    // A number above 0xFF is refused, not cut down: 0x1FE would otherwise quietly become 0xFE.
    if (parseNumber(text, &number)) return number <= 0xFF ? std::optional<std::uint8_t>(number) : std::nullopt;
    // Names are looked up by trying all 256 codes, which keeps errorName() the one place that
    // knows them. The match is exact, letter case included, and codes without a name are passed
    // over.
    for (unsigned e = 0; e <= 0xFF; ++e) {
        const char* name = emu::ccid::errorName(static_cast<std::uint8_t>(e));
        if (name && text == name) return static_cast<std::uint8_t>(e);
    }
    return std::nullopt;
}

Action compileFault(Args& a) {
    FaultRequest f;
    f.kind = a.choice("fault", kFaultKinds);
    // Leaves before an option is read, because compileFaultPlatform() takes the remaining words
    // and count= and after= from the same Args, with its own limits.
    if (f.kind == "platform") return compileFaultPlatform(a);
    f.reader = a.numberOption("reader", kMaxReaders - 1);
    if (const auto count = a.option("count")) {
        std::uint64_t n = 0;
        if (countsBlocks(f.kind)) {
            a.fail("count= does not apply to " + f.kind + ": its argument is the number of blocks");
        } else if (*count == "always") {
            f.count = emu::RegisterInterface::kEndless;
        } else if (parseNumber(*count, &n) && n >= 1 && n < emu::RegisterInterface::kEndless) {
            // n lies below the marker, so it fits 32 bits and cannot mean "always" by accident.
            f.count = static_cast<std::uint32_t>(n);
        } else {
            a.fail("bad count='" + *count + "' (a number from 1, or always)");
        }
    }
    if (const auto after = a.numberOption("after", emu::RegisterInterface::kEndless - 1)) {
        f.after = static_cast<std::uint32_t>(*after);
        // Clearing acts at once and has nothing to let pass.
        if (f.kind == "clear") a.fail("after= does not apply to fault clear");
    }
    const std::string& k = f.kind;
    if (k == "busy") {
        const std::string t = a.need("milliseconds or forever");
        f.forever = t == "forever";
        // parseNumber() has to run first, as it fills the amount that is then held against the
        // limit of one hour, 3600000 ms. "forever" skips both tests.
        if (!f.forever && (!parseNumber(t, &f.amount) || f.amount > 3600 * 1000)) a.fail("bad duration '" + t + "'");
    } else if (k == "time-extensions" || k == "latency" || k == "truncate" || k == "extra-data" || k == "oversized") {
        // One limit of 1048576 serves all five: 1 MiB of data, or about 17 minutes of latency.
        // Unlike the kinds below, these have no test against 0.
        f.amount = a.number(k == "latency" ? "milliseconds" : k == "time-extensions" ? "count" : "bytes", 1u << 20);
    } else if (k == "error") {
        const std::string e = a.need("bError");
        const auto code = ccidErrorCode(e);
        // a.fail() does not leave the function, so failed() is asked first: a missing argument is
        // then not reported a second time as a bad name.
        if (!a.failed() && !code) a.fail("bad bError '" + e + "' (a number or a name like ICC_MUTE)");
        f.amount = code.value_or(0);
    } else if (countsBlocks(k)) {
        f.amount = a.number("blocks", 1u << 20);
        // number() is given only an upper limit, so 0 is refused separately. It is tested only if
        // nothing has failed, as an argument that could not be read is already reported.
        if (!a.failed() && f.amount == 0) a.fail("bad number of blocks 0 (at least 1)");
    } else if (k == "t1-wtx") {
        f.amount = a.number("multiplier", 255);
        if (!a.failed() && f.amount == 0) a.fail("bad multiplier 0 (1 to 255)");
    } else if (k == "t0-nulls") {
        f.amount = a.number("NULL bytes", 255);
        if (!a.failed() && f.amount == 0) a.fail("bad number of NULL bytes 0 (1 to 255)");
    } else if (k == "t1-ifs") {
        // ISO/IEC 7816-3 reserves 0x00 and 0xFF for the IFSC, which leaves 1 to 254.
        f.amount = a.number("IFSC", 254);
        if (!a.failed() && f.amount == 0) a.fail("bad IFSC 0 (1 to 254)");
    } else if (k == "reserved-status") {
        const std::string bits = a.choice("bits", {"icc", "command", "bit2"});
        // The action casts this number to emu::ReservedStatusBits, so 0, 1 and 2 have to stay in
        // step with that enumeration.
        f.amount = bits == "icc" ? 0 : bits == "command" ? 1 : 2;
    }
    // The action holds its own copy of the request and picks the layer by kind: the register
    // interface, the firmware's replies, or the T=0 or T=1 side of the card. The reader is looked
    // up only now, since readers may be plugged or removed between compiling and running.
    return [f](Session& s, Result& r) {
        PluggedReader* reader = s.readerFor(f.reader, r);
        if (!reader) return;
        auto& regs = reader->reader->registers();
        auto& fw = reader->reader->firmware();
        const std::string& kind = f.kind;
        // Computed for every kind, but only busy and latency use it as a time.
        const auto ms = static_cast<host::Nanos>(f.amount) * host::kMillisecond;
        const std::uint32_t replies = f.count == emu::RegisterInterface::kEndless ? emu::ReplyFaults::kEndless : f.count;
        if (kind == "clear") {
            // Each layer keeps its own faults, so each is cleared by itself, with the busy hold
            // released by a separate call. Platform faults are not touched here; `fault platform
            // clear` ends those.
            regs.clearFaults();
            regs.releaseBulkOutBusy();
            fw.clearReplyFaults();
            reader->reader->clearCardT1Faults();
            reader->reader->clearCardT0Faults();
        } else if (isCardT0Fault(kind)) {
            // A refusal ends the action with an error, before any field says that a fault was
            // armed.
            if (!reader->reader->injectCardT0Fault(cardT0Fault(kind, f.amount, f.count, f.after))) {
                return r.fail("reader " + std::to_string(reader->number) +
                              " holds no asynchronous card: T=0 faults go with the card, insert one first");
            }
        } else if (isCardFault(kind)) {
            // The dereference holds because the five t1- kinds in kFaultKinds each have a branch
            // in cardFault().
            if (!reader->reader->injectCardT1Fault(*cardFault(kind, f.amount, f.count, f.after))) {
                return r.fail("reader " + std::to_string(reader->number) +
                              " holds no asynchronous card: T=1 faults go with the card, insert one first");
            }
        } else if (kind == "busy" && f.after > 0) {
            // An empty optional stands for a hold without end, as the call without an argument
            // does in the next branch.
            regs.holdBulkOutBusyAfter(f.after, f.forever ? std::nullopt : std::optional<host::Nanos>(ms));
        } else if (kind == "busy") {
            f.forever ? regs.holdBulkOutBusy() : regs.holdBulkOutBusy(ms);
        } else if (kind == "time-extensions") {
            // Two different numbers: amount is how many extensions come before a reply, count is
            // how many commands are treated so.
            regs.addTimeExtensions(static_cast<std::uint32_t>(f.amount), f.count, f.after);
        } else if (kind == "latency") {
            regs.addLatency(ms, f.count, f.after);
        } else if (kind == "withhold") {
            regs.withholdReply(f.count, f.after);
        } else if (kind == "truncate") {
            regs.truncateReply(f.amount, f.count, f.after);
        } else if (kind == "hide-ready") {
            regs.hideReplyDoneReady(f.count, f.after);
        } else if (kind == "error") {
            // The firmware's faults take `replies`, where "always" is already translated to their
            // own marker; f.count would be the register interface's.
            fw.injectReplyFault(emu::ReplyFault::withError(static_cast<std::uint8_t>(f.amount)), replies, f.after);
        } else if (kind == "wrong-seq") {
            fw.injectReplyFault(emu::ReplyFault::wrongSeq(), replies, f.after);
        } else if (kind == "wrong-slot") {
            fw.injectReplyFault(emu::ReplyFault::wrongSlot(), replies, f.after);
        } else if (kind == "reserved-status") {
            fw.injectReplyFault(emu::ReplyFault::reservedStatus(static_cast<emu::ReservedStatusBits>(f.amount)), replies,
                                f.after);
        } else if (kind == "extra-data") {
            fw.injectReplyFault(emu::ReplyFault::extraData(f.amount), replies, f.after);
        } else if (kind == "oversized") {
            fw.injectReplyFault(emu::ReplyFault::oversizedData(f.amount), replies, f.after);
        }
        r.fields["reader"] = reader->number;
        r.fields["fault"] = kind;
        if (kind != "clear") r.fields["count"] = f.count == emu::RegisterInterface::kEndless ? Json("always") : Json(f.count);
        if (kind != "clear") r.fields["after"] = f.after;
        // Has to follow the general "count" above, which for these kinds holds only the default of
        // 1, and overwrites it with the number of blocks.
        if (countsBlocks(kind)) r.fields["count"] = f.amount;
        // countsBlocks() is asked before isCardFault(), because t1-edc and t1-lose satisfy both
        // and count blocks, not answers. T=0 faults fall through to commands, which is what they
        // count. after=1 on wrong-seq gives " after 1 reply".
        const char* unit = isReplyFault(kind) ? (f.after == 1 ? " reply" : " replies")
                           : countsBlocks(kind) ? (f.after == 1 ? " block" : " blocks")
                           : isCardFault(kind)  ? (f.after == 1 ? " answer" : " answers")
                                                : (f.after == 1 ? " command" : " commands");
        const std::string waits = f.after == 0 ? "" : " after " + std::to_string(f.after) + unit;
        const std::string where = isCardFault(kind) ? " on the card in reader " : " armed on reader ";
        // The word "armed" sits in a different place for T=1 faults: "fault t1-edc armed on the
        // card in reader 0 after 2 blocks", but "fault busy armed on reader 0".
        r.say(kind == "clear" ? "faults cleared on reader " + std::to_string(reader->number)
                           : "fault " + kind + (isCardFault(kind) ? " armed" : "") + where +
                                 std::to_string(reader->number) + waits);
    };
}

Action compileSleep(Args& a) {
    // At most one day, 86400000 ms.
    const auto ms = a.number("milliseconds", 24ull * 3600 * 1000);
    return [ms](Session& s, Result& r) {
        // Read before the sleep, so that a sleep cut short can report how much time really went
        // by.
        const host::Nanos start = host::now();
        const bool whole = s.sleepFor(static_cast<host::Nanos>(ms) * host::kMillisecond);
        // A sleep that ran to its end reports the time asked for, not the time measured, which
        // keeps script output the same from run to run. The field is set before the failure
        // message below, which quotes it.
        r.fields["slept_ms"] = whole ? ms : static_cast<std::uint64_t>((host::now() - start) / host::kMillisecond);
        r.fields["clock_ms"] = host::now() / host::kMillisecond;
        r.say("platform clock " + std::to_string(host::now() / host::kMillisecond) + " ms");
        if (!whole) r.fail("interrupted (Ctrl-C) after " + r.fields["slept_ms"].dump() + " ms");
    };
}

Action compileSay(Args& a) {
    std::string text;
    // Words are joined by one space each, whatever spacing stood between them on the line.
    for (const auto& w : a.rest()) text += (text.empty() ? "" : " ") + w;
    return [text](Session&, Result& r) {
        // Makes the text printer show the "text" field alone, as a heading line; JSON still gets
        // an ordinary result.
        r.narration = true;
        r.fields["text"] = text;
    };
}

// The headings of help, each over the commands whose first word it lists; a command of no
// heading comes last, under "Other".
struct HelpGroup {
    const char* heading;
    std::vector<std::string_view> firstWords;
};
// The groups are printed in this order. compileHelp() matches commands to groups by the heading's
// text, so two groups with the same heading would list their commands twice.
const HelpGroup kHelpGroups[] = {
    {"Registry: any key, and the driver's configuration values", {"registry", "config"}},
    {"Emulated readers on the port bus", {"reader"}},
    {"Cards in a reader's slot", {"card"}},
    {"The driver, and the readers an application opens", {"driver", "open", "close"}},
    {"Requests to the open reader", {"ioctl", "power", "protocol", "transmit", "state", "attr"}},
    {"Vendor requests and eject", {"vendor", "eject"}},
    {"Waiting for a card to come or go", {"wait", "cancel"}},
    {"What happened: trace, event log, verifier", {"trace", "log", "verifier"}},
    {"Faults and time", {"fault", "sleep"}},
    {"Scripts and help", {"say", "expect", "help"}},
};

std::string_view firstWord(std::string_view name) {
    // A name without a space gives npos, and substr() then returns all of it: "reader state"
    // becomes "reader", "trace" stays "trace".
    return name.substr(0, name.find(' '));
}

const char* helpHeading(std::string_view name) {
    for (const auto& g : kHelpGroups) {
        for (const auto w : g.firstWords) {
            if (w == firstWord(name)) return g.heading;
        }
    }
    // Has to be the same text as the last heading compileHelp() adds, or commands without a group
    // would drop out of the help.
    return "Other";
}

// The fault kinds with what each takes, for `help fault`.
struct FaultHelp {
    const char* kind;
    const char* argument;
    const char* help;
};
// Rows are found by comparing the kind's text with kFaultKinds, so their order does not matter. An
// empty argument means that the kind takes none.
const FaultHelp kFaultHelp[] = {
    {"busy", "MS|forever", "BulkOutBusy held set for MS, or until 'fault clear'"},
    {"time-extensions", "N", "N time-extension replies before the final reply"},
    {"latency", "MS", "MS more before every reply of the command"},
    {"withhold", "", "no reply at all, until the driver aborts the exchange"},
    {"truncate", "BYTES", "the final reply stops after BYTES bytes"},
    {"hide-ready", "", "BulkInReady stays clear after the reply's last byte"},
    {"error", "CODE|NAME", "the command is not run; its reply fails with that bError (ICC_MUTE, ...)"},
    {"wrong-seq", "", "the reply's bSeq is the command's plus one"},
    {"wrong-slot", "", "the reply's bSlot is the command's plus one"},
    {"reserved-status", "icc|command|bit2", "reserved bits of the reply's bStatus set"},
    {"extra-data", "BYTES", "BYTES filler bytes after the data, beyond dwLength"},
    {"oversized", "BYTES", "the data replaced by BYTES filler bytes, dwLength BYTES"},
    {"t1-edc", "N", "the card's next N T=1 blocks carry a wrong EDC (after=M: M blocks pass first)"},
    {"t1-lose", "N", "the card says nothing to the next N T=1 blocks it gets, as if they never came"},
    {"t1-wtx", "MULT", "the card asks for a waiting time extension of MULT before its next answers"},
    {"t1-abort", "", "the card aborts its next chained T=1 response after the first block"},
    {"t1-ifs", "SIZE", "the card announces an IFSC of SIZE (S(IFS request)) before its next answers"},
    {"t0-nulls", "N", "the card sends N NULL bytes (60) before each procedure byte of its next T=0 commands"},
    {"t0-one-byte", "", "the card acknowledges the data of its next T=0 commands byte by byte (INS xor FF)"},
    {"clear", "", "ends every fault of the reader and of the card in it"},
    {"platform", "[CALL] [count=N|always] [after=N]",
     "fail the platform's calls: pool, device, link, resources, library, thread, reference (or clear)"},
};

void usageLine(Result& r, const CommandSpec& entry) {
    const std::string usage =
        std::string(entry.name) + (entry.arguments.empty() ? "" : " " + std::string(entry.arguments));
    constexpr std::size_t kColumn = 34;
    // Short usages are padded so that the help text starts in one column: "sleep MS" has 8
    // characters and gets 26 spaces. A usage of 34 or more would leave no gap, so its help goes on
    // the next line, in the same column.
    if (usage.size() < kColumn) {
        r.say("  " + usage + std::string(kColumn - usage.size(), ' ') + std::string(entry.help));
        return;
    }
    r.say("  " + usage);
    r.say("  " + std::string(kColumn, ' ') + std::string(entry.help));
}

void listFaultKinds(Result& r) {
    Json kinds = Json::array();
    r.say("Fault kinds (fault KIND [ARG] [count=N|always] [after=N] [reader=N]):");
    // Goes through the accepted kinds and not the help rows, so a kind without a row is still
    // listed, with empty help.
    for (const auto& kind : kFaultKinds) {
        const FaultHelp* known = nullptr;
        for (const auto& f : kFaultHelp) {
            if (kind == f.kind) known = &f;
        }
        const std::string usage = kind + (known && *known->argument ? " " + std::string(known->argument) : "");
        kinds.push_back({{"kind", kind}, {"usage", usage}, {"help", known ? known->help : ""}});
        // Same column as usageLine(), but a long usage stays on one line with a single space: the
        // one for platform has 42 characters.
        r.say("  " + usage + std::string(usage.size() < 34 ? 34 - usage.size() : 1, ' ') + (known ? known->help : ""));
    }
    r.fields["fault_kinds"] = kinds;
}

Action compileHelp(Args& a) {
    std::string topic;
    for (const auto& w : a.rest()) topic += (topic.empty() ? "" : " ") + w;
    return [topic](Session&, Result& r) {
        Json list = Json::array();
        // Pointers are enough, because commandTable() returns a view of a static table that
        // outlives the action.
        std::vector<const CommandSpec*> chosen;
        for (const auto& entry : commandTable()) {
            const std::string name(entry.name);
            // A topic is a whole command name or its leading words: "reader" finds "reader state",
            // while "read" finds nothing, as a space has to follow the topic.
            if (topic.empty() || name == topic || name.rfind(topic + " ", 0) == 0) chosen.push_back(&entry);
        }
        // Reached only with a topic, since an empty one chooses every command.
        if (chosen.empty()) return r.fail("no command '" + topic + "'" + didYouMean(topic));
        std::vector<const char*> headings;
        for (const auto& g : kHelpGroups) headings.push_back(g.heading);
        headings.push_back("Other");
        for (const char* heading : headings) {
            bool first = true;
            for (const CommandSpec* entry : chosen) {
                // The string_view makes this compare the text; two plain pointers would be
                // compared by address.
                if (std::string_view(helpHeading(entry->name)) != heading) continue;
                // Printed ahead of a group's first command, so a group with nothing chosen shows
                // no heading. With a topic the headings are left out of the text but remain in
                // each JSON entry's "group".
                if (first && topic.empty()) r.say(heading);
                first = false;
                list.push_back({{"command", entry->name}, {"group", heading}, {"help", entry->help},
                                {"usage", std::string(entry->name) + (entry->arguments.empty() ? "" : " ") +
                                              std::string(entry->arguments)}});
                usageLine(r, *entry);
            }
        }
        r.fields["commands"] = list;
        if (topic == "fault") listFaultKinds(r);
    };
}

// What an expectation compares: the previous command's own outcome, or one of its fields.
std::string actualText(const Result& previous, const std::string& key, bool* known) {
    *known = true;
    // These four names come before the fields, so a field with the same name is hidden by them. A
    // missing value reads "none", so info=none holds after a command that gave no information
    // count.
    if (key == "status") return previous.status ? statusText(*previous.status) : "none";
    if (key == "info") return previous.information ? std::to_string(*previous.information) : "none";
    if (key == "reply") return previous.reply ? hex(*previous.reply) : "none";
    if (key == "ok") return previous.ok ? "true" : "false";
    if (previous.fields.is_object() && previous.fields.contains(key)) {
        const auto& v = previous.fields[key];
        // A string is taken without its JSON quotes; other values are written as JSON, so a flag
        // compares as true or false.
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    *known = false;
    // Returned as the actual value, so the failure message itself says that the field does not
    // exist.
    return "no field '" + key + "'";
}

// Tries the comparisons from special to general: part of the text for a key ending in ~, then
// status values, then bytes, then numbers, then the exact text. `key` still has its ~ here, while
// `actual` was looked up without it.
bool matches(const Result& previous, const std::string& key, const std::string& expected, const std::string& actual) {
    if (!key.empty() && key.back() == '~') return actual.find(expected) != std::string::npos;
    if (key == "status") {
        if (!previous.status) return false;
        NTSTATUS wanted = 0;
        std::uint64_t number = 0;
        // Compared by value, so a status may be given by name or by number, whichever way it is
        // displayed.
        if (host::statusFromName(expected, &wanted)) return wanted == *previous.status;
        return parseNumber(expected, &number) && static_cast<NTSTATUS>(number) == *previous.status;
    }
    // Besides the reply, a field is compared as bytes only if the expected text has a space in it,
    // so that a plain number is not taken for hex bytes. If either side does not parse, the tests
    // below decide.
    if (key == "reply" || (actual.size() >= 2 && expected.find(' ') != std::string::npos)) {
        std::string problem;
        const auto a = parseHex(actual, &problem);
        const auto e = parseHex(expected, &problem);
        if (a && e) return *a == *e;
    }
    std::uint64_t x = 0, y = 0;
    // Makes the notation irrelevant: info=0x10 holds for 16.
    if (parseNumber(expected, &x) && parseNumber(actual, &y)) return x == y;
    return actual == expected;
}

Action compileExpect(Args& a) {
    const auto checks = a.takeOptions();
    if (a.more()) a.fail("expectations are key=value, e.g. status=STATUS_SUCCESS");
    if (checks.empty()) a.fail("nothing to expect (status=, info=, reply=, ok= or a field name)");
    for (const auto& [key, value] : checks) {
        NTSTATUS status = 0;
        std::uint64_t number = 0;
        // A misspelt status is thus reported when the line is compiled and not as a mismatch
        // later. The key "status~" is not checked, as it may hold just a part of a name.
        if (key == "status" && !host::statusFromName(value, &status) && !parseNumber(value, &number)) {
            a.fail("unknown status '" + value + "'");
        }
        if (key == "reply") {
            std::string problem;
            if (!parseHex(value, &problem)) a.fail("bad reply bytes: " + problem);
        }
    }
    return [checks](Session& s, Result& r) {
        const Result& previous = s.previous();
        Json failures = Json::array();
        for (const auto& [key, expected] : checks) {
            bool known = false;
            const bool contains = !key.empty() && key.back() == '~';
            // The lookup needs the bare name, while matches() gets the key with its ~ to know
            // which comparison to make.
            const std::string actual = actualText(previous, contains ? key.substr(0, key.size() - 1) : key, &known);
            // An unknown field never holds, not even with ~. The loop goes on after a failure, so
            // one run shows all mismatches.
            if (known && matches(previous, key, expected, actual)) continue;
            failures.push_back({{"key", key}, {"expected", expected}, {"actual", actual}});
            r.say("expected " + key + " " + expected + ", got " + actual);
        }
        r.fields["of"] = previous.command;
        r.fields["failures"] = failures;
        for (const auto& [key, expected] : checks) {
            // Set only when all the checks held: ok=false next to a failed check marks nothing.
            if (key == "ok" && expected == "false" && failures.empty()) r.fields["expected_failure"] = true;
        }
        if (!failures.empty()) {
            r.fail("expectation failed for '" + previous.command + "'");
        } else {
            r.say("holds");
        }
    };
}

}  // namespace

std::vector<std::string_view> faultKinds() {
    // The views point into kFaultKinds, which lives as long as the program.
    return {kFaultKinds.begin(), kFaultKinds.end()};
}

std::vector<CommandSpec> diagnosticCommands() {
    // Each row gives the name, the arguments and the help text as `help` prints them, the words
    // that completion offers, and the compile function. The last two rows that name a
    // StatementKind mark lines that are not ordinary commands.
    return {
        {"trace", "on|off", "show every CCID message between the driver and the readers", {"on", "off"}, compileTrace},
        {"log", "", "the event log", {}, compileLog},
        {"verifier", "", "the verifier's findings so far", {}, compileVerifier},
        {"reader state", "[N]", "the emulated reader: clock, Fi/Di, guard time, power, parameters", {}, compileReaderState},
        {"fault", "KIND [ARG] [count=N|always] [after=N] [reader=N] | platform [CALL] [count=N|always] [after=N]",
         "inject a reader fault on the next commands or replies, or on those after the next N (fault clear ends "
         "them), or fail the platform's next calls of one kind after N pass: pool, device, link, resources, library, thread, reference "
         "(fault platform clear ends them)",
         {"busy", "time-extensions", "latency", "withhold", "truncate", "hide-ready", "error", "wrong-seq",
          "wrong-slot", "reserved-status", "extra-data", "oversized", "clear", "count=", "after=", "reader=",
          "platform", "pool", "device", "link", "resources", "library", "thread",
          "reference"},
         compileFault},
        {"sleep", "MS", "let platform time pass while the driver runs", {}, compileSleep},
        {"say", "TEXT..", "print a line explaining what comes next", {}, compileSay, StatementKind::Narration, true},
        {"help", "[COMMAND|GROUP]", "the commands by group, or one command or group", {}, compileHelp},
        {"expect", "KEY=VALUE..",
         "check the previous command: status=NAME|VALUE, info=N, reply=HEX, ok=true|false, or FIELD=VALUE",
         {"status=", "info=", "reply=", "ok="}, compileExpect, StatementKind::Expectation},
    };
}

std::span<const CommandSpec> commandTable() {
    // Built once, on the first call, and not changed afterwards, so the span and pointers to its
    // entries stay valid. The order of the groups is also the order of commands under a help
    // heading.
    static const std::vector<CommandSpec> table = [] {
        std::vector<CommandSpec> all = setupCommands();
        for (auto&& group : {requestCommands(), vendorCommands(), diagnosticCommands()}) all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return table;
}

}  // namespace vk7310
