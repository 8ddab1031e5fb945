// The card application's commands. Every command is checked in the order a card decodes it:
// the length of the APDU, the class, the instruction, then P1-P2, the data and Le; the first
// fault found is the status word. A command that fails changes nothing.
#include "emu/card/card_application.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace emu {
namespace {

using Bytes = CardApplication::Bytes;

// The status words the commands below end with. Four more are built where they are used because
// their last digits carry a number: 61xx and 6Cxx a byte count through withCount, 63Cx the tries
// left of a PIN.
constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kEndReached = 0x6282;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kChannelNotSupported = 0x6881;
constexpr std::uint16_t kSecureMessagingNotSupported = 0x6882;
constexpr std::uint16_t kChainingNotSupported = 0x6884;
constexpr std::uint16_t kWrongStructure = 0x6981;
constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
constexpr std::uint16_t kBlocked = 0x6983;
constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kNoCurrentEf = 0x6986;
constexpr std::uint16_t kFileNotFound = 0x6A82;
constexpr std::uint16_t kRecordNotFound = 0x6A83;
constexpr std::uint16_t kNoSpaceInFile = 0x6A84;
constexpr std::uint16_t kWrongData = 0x6A80;
constexpr std::uint16_t kWrongP1P2 = 0x6A86;
constexpr std::uint16_t kReferenceNotFound = 0x6A88;
constexpr std::uint16_t kOffsetOutside = 0x6B00;
constexpr std::uint16_t kInsNotSupported = 0x6D00;
constexpr std::uint16_t kClaNotSupported = 0x6E00;

// What a one-byte Le of 00 stands for, and also the limit taken by SELECT and by READ BINARY with
// the odd instruction when Le is absent.
constexpr std::size_t kShortMax = 256;

Bytes statusWord(std::uint16_t sw) {
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}

Bytes withStatus(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

// 61xx and 6Cxx count 256 as 00.
std::uint16_t withCount(std::uint16_t sw, std::size_t count) {
    // A count of 20 with 6100 gives 6114. 256 is 0x100, whose low byte is 00, so 256 and anything
    // larger, clamped to it first, give 6100. Without the clamp 300 would come out as 612C, a
    // wrong count.
    return static_cast<std::uint16_t>(sw | (std::min(count, kShortMax) & 0xFF));
}

// The BER-TLV length in its shortest form, for lengths up to 65535: 100 gives 64, 200 gives 81 C8,
// 300 gives 82 01 2C. The low byte is common to the three forms, so it is appended last, outside
// the branches.
void appendLength(Bytes& out, std::size_t length) {
    if (length >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
    } else if (length >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<std::uint8_t>(length));
}

void appendObject(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
    out.push_back(tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// At least two bytes, as many as the number needs.
Bytes bigEndian(std::size_t value) {
    Bytes bytes;
    // Takes bytes from the low end and puts each in front of the last. The second condition keeps
    // the loop going for small numbers: 5 gives 00 05 and 0 gives 00 00, while 65536 gives 01 00
    // 00.
    for (std::size_t rest = value; rest != 0 || bytes.size() < 2; rest >>= 8)
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(rest));
    return bytes;
}

// One step of the SplitMix64 generator. The state only advances by a constant, wrapping at 64
// bits, and the output is a mix of it, so the caller must keep the state between calls or it gets
// the same word again.
std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Identifiers a profile may not give to a file. Keeping the MF's own out of the tree lets select
// and walkPath take it for the root without a search.
bool isReservedFid(std::uint16_t fid) {
    return fid == kMfFid || fid == 0x3FFF || fid == 0xFFFF;
}

// Four digits with leading zeros. Checker::pins relies on the fixed width when it cuts off the
// first two to print a one-byte reference.
std::string hexFid(std::uint16_t fid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(fid >> shift) & 0x0F];
    return text;
}

// P1 bit 8 set: an EF by its short identifier in bits 5 to 1 (6 and 7 zero) and P2 the
// offset; clear: the current EF and a 15-bit offset.
struct BinaryTarget {
    // 0 stands for the current EF, as efFor reads it.
    std::uint8_t sfi = 0;
    std::size_t offset = 0;
    bool valid = true;
};

BinaryTarget binaryTarget(std::uint8_t p1, std::uint8_t p2) {
    if (!(p1 & 0x80)) return {0, static_cast<std::size_t>(p1 << 8 | p2), true};
    // P1 85 with P2 10 is short identifier 5 at offset 16; A5 is invalid because bit 6 is set. P1
    // 80 must be invalid too: its identifier 0 would otherwise be taken by efFor for the current
    // EF.
    const std::uint8_t sfi = p1 & 0x1F;
    return {sfi, p2, (p1 & 0x60) == 0 && sfi != 0 && sfi != 0x1F};
}

// Lets answer() report an unknown instruction before it looks at the lengths. The list has to
// match the switch in dispatch: an instruction added to only one of them is still answered 6D00.
bool isKnownInstruction(std::uint8_t ins) {
    switch (ins) {
        case 0xA4:  // SELECT
        case 0xB0:  // READ BINARY
        case 0xB1:  // READ BINARY, the offset in a data object
        case 0xD6:  // UPDATE BINARY
        case 0xB2:  // READ RECORD
        case 0x20:  // VERIFY
        case 0x84:  // GET CHALLENGE
        case 0xC0:  // GET RESPONSE
            return true;
        default:
            return false;
    }
}

// Walks a profile before any node is built and returns the first error as text with the path of
// the file, or an empty string. The recursion goes from children to file to df and back to
// children; the node code later relies on the rules checked here without testing them again.
struct Checker {
    const ApplicationSetup& setup;
    // Counts over the whole tree, DFs included, so one Checker must serve the entire walk.
    std::size_t files = 0;
    std::size_t bytes = 0;

    // A rule naming an absent PIN could never be met, since allows() looks for a verified PIN with
    // that reference.
    bool knowsPin(const AccessRule& rule) const {
        if (rule.kind != AccessRule::Kind::Pin) return true;
        return std::any_of(setup.pins.begin(), setup.pins.end(),
                           [&](const PinSetup& p) { return p.reference == rule.pin; });
    }

    std::string file(const FileSetup& f, const std::string& where, std::uint16_t parentFid,
                     std::size_t depth) {
        const std::string at = where + "/" + hexFid(f.fid);
        if (++files > kMaxFiles) return "more than " + std::to_string(kMaxFiles) + " files";
        if (isReservedFid(f.fid)) return at + ": a reserved file identifier";
        // findFileForSelect looks at the children before the DF itself, so a child with its
        // parent's identifier would hide the parent.
        if (f.fid == parentFid) return at + ": the identifier of its own DF";
        if (!knowsPin(f.read) || !knowsPin(f.update))
            return at + ": an access condition names no PIN of the card";
        switch (f.kind) {
            case FileSetup::Kind::Df:
                return df(f, at, depth + 1);
            case FileSetup::Kind::Transparent:
                return transparent(f, at);
            case FileSetup::Kind::LinearFixed:
                return linearFixed(f, at);
        }
        return at + ": an unknown kind of file";
    }

    std::string df(const FileSetup& f, const std::string& at, std::size_t depth) {
        // The children of the MF are checked at depth 0 and file adds one on the way into a DF, so
        // a DF directly below the MF has depth 1. The limit also bounds the recursion here and in
        // addChildren.
        if (depth > kMaxDepth) return at + ": DFs nested more than " + std::to_string(kMaxDepth) + " deep";
        if (f.name.size() > kMaxDfNameSize)
            return at + ": a DF name of more than " + std::to_string(kMaxDfNameSize) + " bytes";
        // childBySfi does not look at the kind of the node it finds. This rule is what guarantees
        // that a short identifier leads to an EF.
        if (f.sfi) return at + ": a DF has no short identifier";
        return children(f.children, at, f.fid, depth);
    }

    std::string ef(const FileSetup& f, const std::string& at) {
        if (!f.name.empty()) return at + ": only a DF has a name";
        if (!f.children.empty()) return at + ": only a DF holds files";
        // The identifier must fit the five bits commands give it, and both ends are taken: 0 means
        // the current EF, and 31 is refused by binaryTarget and readRecord.
        if (f.sfi && (*f.sfi < 1 || *f.sfi > 30)) return at + ": a short identifier outside 1 to 30";
        return {};
    }

    std::string transparent(const FileSetup& f, const std::string& at) {
        if (auto error = ef(f, at); !error.empty()) return error;
        if (!f.records.empty()) return at + ": a transparent file has no records";
        // An empty file passes. Reads and updates of it then end in 6B00, since even offset 0 is
        // not below its size.
        if (f.contents.size() > kMaxTransparentSize)
            return at + ": more than " + std::to_string(kMaxTransparentSize) + " bytes";
        bytes += f.contents.size();
        return {};
    }

    std::string linearFixed(const FileSetup& f, const std::string& at) {
        if (auto error = ef(f, at); !error.empty()) return error;
        if (!f.contents.empty()) return at + ": a record file has no transparent contents";
        // At least one record is needed because the next step and fileControl take the record
        // length from the first one.
        if (f.records.empty() || f.records.size() > kMaxRecords)
            return at + ": 1 to " + std::to_string(kMaxRecords) + " records";
        const std::size_t length = f.records.front().size();
        if (length == 0 || length > kMaxRecordSize)
            return at + ": records of 1 to " + std::to_string(kMaxRecordSize) + " bytes";
        // fileControl reports the file size as the length of the first record times the number of
        // records, which holds only when the lengths are equal.
        for (const Bytes& record : f.records) {
            if (record.size() != length) return at + ": records of different lengths in a linear fixed file";
        }
        return {};
    }

    std::string children(const std::vector<FileSetup>& list, const std::string& at, std::uint16_t fid,
                         std::size_t depth) {
        // The sets are made anew for each DF, so identifiers need to be unique only among
        // siblings. The same EF identifier may appear under two DFs, and the lookups search one DF
        // at a time.
        std::set<std::uint16_t> fids;
        std::set<std::uint8_t> sfis;
        for (const FileSetup& f : list) {
            if (!fids.insert(f.fid).second)
                return at + "/" + hexFid(f.fid) + ": the identifier given twice in its DF";
            if (f.sfi && !sfis.insert(*f.sfi).second)
                return at + "/" + hexFid(f.fid) + ": short identifier " + std::to_string(*f.sfi) +
                       " given twice in its DF";
            if (auto error = file(f, at, fid, depth); !error.empty()) return error;
        }
        return {};
    }

    // References must be unique because pin() returns the first match. A value may not be empty
    // since VERIFY without data is a question about the PIN's state, not an attempt, and with no
    // tries at all a PIN would start out blocked.
    std::string pins() const {
        std::set<std::uint8_t> references;
        for (const PinSetup& p : setup.pins) {
            const std::string at = "PIN " + hexFid(p.reference).substr(2);
            if (!references.insert(p.reference).second) return at + ": given twice";
            if (p.value.empty() || p.value.size() > kMaxPinSize)
                return at + ": a value of 1 to " + std::to_string(kMaxPinSize) + " bytes";
            if (p.tries < 1 || p.tries > kMaxPinTries)
                return at + ": 1 to " + std::to_string(kMaxPinTries) + " tries";
        }
        return {};
    }
};

}  // namespace

// The command as ISO/IEC 7816-4 lays it out: a header, Lc and data, and Le in short or
// extended form. `ne` is what Le asks for (absent: no Le); `neMax` says Le was 00 or 00 00.
struct CardApplication::Apdu {
    // A parsed command. The data is a view into the bytes given to answer(), so an Apdu must not
    // outlive that call.
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::span<const std::uint8_t> data;
    std::optional<std::size_t> ne;
    bool neMax = false;

    std::uint16_t p1p2() const { return static_cast<std::uint16_t>(p1 << 8 | p2); }

    // Nothing when the lengths do not add up.
    static std::optional<Apdu> parse(std::span<const std::uint8_t> command) {
        // Needs at least the four header bytes; answer() has turned shorter commands away before
        // it gets here.
        Apdu apdu{command[0], command[1], command[2], command[3], {}, std::nullopt, false};
        const auto body = command.subspan(4);
        if (body.empty()) return apdu;
        // A first body byte of 00 with more behind it marks the extended form; 00 alone is a short
        // Le of 256. So 00 01 00 is an extended Le of 256, and 02 3F 00 is a short Lc of 2 with
        // its data.
        if (body[0] != 0x00 || body.size() == 1) return parseShort(apdu, body);
        return parseExtended(apdu, body);
    }

    static std::optional<Apdu> parseShort(Apdu apdu, std::span<const std::uint8_t> body) {
        if (body.size() == 1) {
            apdu.setLe(body[0], kShortMax);
            return apdu;
        }
        const std::size_t lc = body[0];
        // The body must be exactly Lc and the data, or one byte more for Le. With Lc 2 that is a
        // body of 3 or 4 bytes; other sizes make the command malformed.
        if (body.size() != 1 + lc && body.size() != 2 + lc) return std::nullopt;
        apdu.data = body.subspan(1, lc);
        if (body.size() == 2 + lc) apdu.setLe(body.back(), kShortMax);
        return apdu;
    }

    static std::optional<Apdu> parseExtended(Apdu apdu, std::span<const std::uint8_t> body) {
        if (body.size() < 3) return std::nullopt;
        const std::size_t first = static_cast<std::size_t>(body[1] << 8 | body[2]);
        if (body.size() == 3) {
            apdu.setLe(first, kMaxTransparentSize);
            return apdu;
        }
        if (first == 0) return std::nullopt;  // an extended Lc is never 0
        const std::size_t lc = first;
        // Three bytes of Lc and the data, then nothing or a two-byte Le: no lone Le byte is taken
        // after extended data.
        if (body.size() != 3 + lc && body.size() != 5 + lc) return std::nullopt;
        apdu.data = body.subspan(3, lc);
        if (body.size() == 5 + lc)
            apdu.setLe(static_cast<std::size_t>(body[3 + lc] << 8 | body[4 + lc]), kMaxTransparentSize);
        return apdu;
    }

    void setLe(std::size_t le, std::size_t max) {
        // Zero asks for the maximum of the form in use, so a present `ne` is never 0. The flag is
        // kept apart because such a Le means "up to": reads that return less then end in 9000
        // instead of 6282.
        neMax = le == 0;
        ne = le == 0 ? max : le;
    }
};

// Tells what is wrong with a profile, or returns an empty string. The constructor throws the same
// text, so a caller can ask here first to avoid the exception.
std::string CardApplication::check(const ApplicationSetup& setup) {
    Checker checker{setup};
    if (auto error = checker.pins(); !error.empty()) return error;
    if (auto error = checker.children(setup.files, "3F00", kMfFid, 0); !error.empty()) return error;
    if (setup.challengeSize > kMaxChallengeSize)
        return "a challenge of more than " + std::to_string(kMaxChallengeSize) + " bytes";
    return {};
}

CardApplication::CardApplication(const ApplicationSetup& setup) {
    if (auto error = check(setup); !error.empty()) throw std::invalid_argument(error);
    Node mf;
    mf.fid = kMfFid;
    mf.read = mf.update = AccessRule::never();
    // The MF must be node 0: currentDf_ == 0 is the test for standing at the root, and reset,
    // select and walkPath start from that index.
    nodes_.push_back(std::move(mf));
    addChildren(0, setup.files);
    // The PIN starts with its full number of tries and not verified.
    for (const PinSetup& p : setup.pins) pins_.push_back({p, p.tries, false});
    challengeSize_ = setup.challengeSize;
    random_ = setup.challengeSeed;
}

void CardApplication::addChildren(std::size_t parent, const std::vector<FileSetup>& files) {
    for (const FileSetup& f : files) {
        // Nodes refer to each other by index, which stays right while the list grows. The index is
        // taken before the push, and parents come before their children, which gives the order
        // findByName searches in.
        const std::size_t index = nodes_.size();
        Node node;
        node.kind = f.kind;
        node.fid = f.fid;
        node.name = f.name;
        node.sfi = f.sfi;
        node.read = f.read;
        node.update = f.update;
        node.contents = f.contents;
        node.records = f.records;
        node.parent = parent;
        nodes_.push_back(std::move(node));
        // The parent is looked up again after the push instead of being held by reference, since
        // growing the list may move its nodes.
        nodes_[parent].children.push_back(index);
        addChildren(index, f.children);
    }
}

// Brings back what a card forgets without power: the selection, waiting response data and verified
// PINs. The tries left, updated file contents and the state of the challenge generator stay, so a
// reset does not give a blocked PIN new tries.
void CardApplication::reset() {
    std::lock_guard lock(mutex_);
    currentDf_ = 0;
    currentEf_.reset();
    currentRecord_.reset();
    pending_.clear();
    for (PinState& p : pins_) p.verified = false;
}

CardApplication::Bytes CardApplication::answer(std::span<const std::uint8_t> command) {
    // Without a full header there is no class or instruction to judge. The test needs no lock, as
    // it reads only the caller's bytes.
    if (command.size() < 4) return statusWord(kWrongLength);
    std::lock_guard lock(mutex_);
    const std::uint8_t cla = command[0];
    // FF is no class at all, 20 to 3F are reserved, and bit 8 marks a proprietary class.
    if (cla >= 0x20 && cla < 0x40) return statusWord(kClaNotSupported);
    if (cla & 0x80) return statusWord(kClaNotSupported);
    if (cla >= 0x40) return statusWord(kChannelNotSupported);
    // From here the class is below 20, so only its low five bits are left to judge. The order
    // decides which fault is named: 1C has both the chaining and secure messaging bits and is
    // answered 6884.
    if (cla & 0x10) return statusWord(kChainingNotSupported);
    if (cla & 0x0C) return statusWord(kSecureMessagingNotSupported);
    if (cla & 0x03) return statusWord(kChannelNotSupported);
    // The result is not judged until the instruction is known, so an unknown instruction with bad
    // lengths gives 6D00 and not 6700.
    const auto apdu = Apdu::parse(command);
    if (!isKnownInstruction(command[1])) return statusWord(kInsNotSupported);
    if (!apdu) return statusWord(kWrongLength);
    // Data waits for GET RESPONSE only until the next command.
    if (apdu->ins != 0xC0) pending_.clear();
    return dispatch(*apdu);
}

CardApplication::Bytes CardApplication::dispatch(const Apdu& apdu) {
    switch (apdu.ins) {
        case 0xA4:
            return select(apdu);
        case 0xB0:
            return readBinary(apdu);
        case 0xB1:
            return readBinaryOdd(apdu);
        case 0xD6:
            return updateBinary(apdu);
        case 0xB2:
            return readRecord(apdu);
        case 0x20:
            return verify(apdu);
        case 0x84:
            return getChallenge(apdu);
        case 0xC0:
            return getResponse(apdu);
        default:
            return statusWord(kInsNotSupported);
    }
}

// --- SELECT --------------------------------------------------------------------------------

CardApplication::Bytes CardApplication::select(const Apdu& apdu) {
    const std::uint8_t p2 = apdu.p2;
    if (p2 != 0x00 && p2 != 0x04 && p2 != 0x0C) return statusWord(kWrongP1P2);
    const auto data = apdu.data;
    const bool twoBytes = data.size() == 2;
    // The 0 for other lengths is only a filler; the branches that use the identifier test twoBytes
    // first.
    const std::uint16_t fid = twoBytes ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    std::optional<std::size_t> found;
    switch (apdu.p1) {
        case 0x00:
            // The MF is taken directly because findFileForSelect goes no higher than the parent,
            // so from two DFs down it would not reach the root.
            if (data.empty() || (twoBytes && fid == kMfFid)) {
                found = 0;
                break;
            }
            if (!twoBytes) return statusWord(kWrongLength);
            found = findFileForSelect(fid);
            break;
        case 0x01:
        case 0x02: {
            if (!twoBytes) return statusWord(kWrongLength);
            const bool wantDf = apdu.p1 == 0x01;
            found = child(currentDf_, fid);
            // A child of the wrong kind counts as not found: P1 01 asks for a DF and 02 for an EF.
            if (found && (nodes_[*found].kind == FileSetup::Kind::Df) != wantDf) found.reset();
            break;
        }
        case 0x03:
            if (!data.empty()) return statusWord(kWrongLength);
            // The MF has no parent, so there the search stays empty and ends in 6A82.
            if (currentDf_ != 0) found = nodes_[currentDf_].parent;
            break;
        case 0x04:
            if (data.empty() || data.size() > kMaxDfNameSize) return statusWord(kWrongLength);
            found = findByName(data);
            break;
        case 0x08:
        case 0x09:
            if (data.empty() || data.size() % 2 != 0) return statusWord(kWrongLength);
            found = walkPath(apdu.p1 == 0x08 ? 0 : currentDf_, data);
            break;
        default:
            return statusWord(kWrongP1P2);
    }
    // The search has only read the tree so far, so a file that is not found leaves the selection
    // and the verified PINs as they were.
    if (!found) return statusWord(kFileNotFound);
    makeCurrent(*found);
    if (p2 == 0x0C) return statusWord(kOk);
    Bytes control = fileControl(*found);
    if (p2 == 0x00) {
        Bytes fci;
        appendObject(fci, 0x6F, control);
        control = std::move(fci);
    } else {
        Bytes fcp;
        appendObject(fcp, 0x62, control);
        control = std::move(fcp);
    }
    return withResponseData(std::move(control), apdu.ne.value_or(kShortMax));
}

// ISO/IEC 7816-4's search for a file identifier: the current DF's children, the current DF,
// its parent and the parent's children.
std::optional<std::size_t> CardApplication::findFileForSelect(std::uint16_t fid) const {
    if (const auto found = child(currentDf_, fid)) return found;
    if (nodes_[currentDf_].fid == fid) return currentDf_;
    // The MF has no parent to go on to. For other DFs the last step covers the siblings, so a
    // neighbouring DF can be selected without going up first.
    if (currentDf_ == 0) return std::nullopt;
    const std::size_t parent = nodes_[currentDf_].parent;
    if (nodes_[parent].fid == fid) return parent;
    return child(parent, fid);
}

std::optional<std::size_t> CardApplication::child(std::size_t df, std::uint16_t fid) const {
    for (const std::size_t index : nodes_[df].children) {
        if (nodes_[index].fid == fid) return index;
    }
    return std::nullopt;
}

std::optional<std::size_t> CardApplication::childBySfi(std::size_t df, std::uint8_t sfi) const {
    for (const std::size_t index : nodes_[df].children) {
        if (nodes_[index].sfi == sfi) return index;
    }
    return std::nullopt;
}

// A path of file identifiers below `from`; every step but the last is a DF. A path from the
// MF may start with 3F00 itself.
std::optional<std::size_t> CardApplication::walkPath(std::size_t from,
                                                     std::span<const std::uint8_t> path) const {
    std::size_t at = from;
    // Takes two bytes a step; select has made sure the length is even and not zero.
    for (std::size_t i = 0; i + 1 < path.size(); i += 2) {
        const auto fid = static_cast<std::uint16_t>(path[i] << 8 | path[i + 1]);
        // Skips a leading MF identifier, which would not be found among the MF's children. A path
        // of only 3F 00 thus ends at the MF itself.
        if (i == 0 && from == 0 && fid == kMfFid) continue;
        if (nodes_[at].kind != FileSetup::Kind::Df) return std::nullopt;
        const auto next = child(at, fid);
        if (!next) return std::nullopt;
        at = *next;
    }
    return at;
}

// The first DF, in the order of the tree, whose name starts with the bytes given: a whole
// AID or a prefix of one.
std::optional<std::size_t> CardApplication::findByName(std::span<const std::uint8_t> name) const {
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
        const Node& node = nodes_[index];
        // Names shorter than the bytes asked for cannot match, and skipping them keeps the
        // comparison inside the name. As select refuses empty data, a DF without a name is passed
        // over here too.
        if (node.kind != FileSetup::Kind::Df || node.name.size() < name.size()) continue;
        if (std::equal(name.begin(), name.end(), node.name.begin())) return index;
    }
    return std::nullopt;
}

// The one place, apart from reset, where the selection moves. An EF brings its parent along as the
// current DF; a DF leaves no current EF.
void CardApplication::makeCurrent(std::size_t node) {
    const bool isDf = nodes_[node].kind == FileSetup::Kind::Df;
    const std::size_t df = isDf ? node : nodes_[node].parent;
    // A verified PIN counts only within the DF where it was verified. Choosing another file in the
    // same DF keeps it; moving to a parent or child DF drops it.
    if (df != currentDf_) {
        for (PinState& p : pins_) p.verified = false;
    }
    currentDf_ = df;
    // Selecting the EF that is already current keeps its current record. Another EF must not
    // inherit the number, or P1 00 would read a record nobody chose in that file.
    if (currentEf_ != node || isDf) currentRecord_.reset();
    if (isDf) {
        currentEf_.reset();
    } else {
        currentEf_ = node;
    }
}

// The FCP data objects: sizes, descriptor, identifier, DF name, short identifier and life
// cycle (operational, activated).
CardApplication::Bytes CardApplication::fileControl(std::size_t index) const {
    const Node& node = nodes_[index];
    Bytes out;
    const std::uint8_t fid[] = {static_cast<std::uint8_t>(node.fid >> 8),
                                static_cast<std::uint8_t>(node.fid)};
    switch (node.kind) {
        case FileSetup::Kind::Df: {
            const std::uint8_t descriptor[] = {0x38};
            appendObject(out, 0x82, descriptor);
            appendObject(out, 0x83, fid);
            if (!node.name.empty()) appendObject(out, 0x84, node.name);
            break;
        }
        case FileSetup::Kind::Transparent: {
            appendObject(out, 0x80, bigEndian(node.contents.size()));
            const std::uint8_t descriptor[] = {0x01};
            appendObject(out, 0x82, descriptor);
            appendObject(out, 0x83, fid);
            break;
        }
        case FileSetup::Kind::LinearFixed: {
            const std::size_t length = node.records.front().size();
            appendObject(out, 0x80, bigEndian(length * node.records.size()));
            // The record length and the number of records close the descriptor. Three records of
            // 16 bytes give 82 05 02 21 00 10 03, after a size object of 80 02 00 30.
            const std::uint8_t descriptor[] = {0x02, 0x21, 0x00, static_cast<std::uint8_t>(length),
                                               static_cast<std::uint8_t>(node.records.size())};
            appendObject(out, 0x82, descriptor);
            appendObject(out, 0x83, fid);
            break;
        }
    }
    if (node.sfi) {
        // The identifier sits in the upper five bits: 5 is sent as 28.
        const std::uint8_t sfi[] = {static_cast<std::uint8_t>(*node.sfi << 3)};
        appendObject(out, 0x88, sfi);
    }
    const std::uint8_t lifeCycle[] = {0x05};
    appendObject(out, 0x8A, lifeCycle);
    return out;
}

// As much of the data as Le takes, and 61xx for the rest, which waits for GET RESPONSE.
CardApplication::Bytes CardApplication::withResponseData(Bytes data, std::size_t ne) {
    if (data.size() <= ne) return withStatus(std::move(data), kOk);
    // The rest is copied out before the data is cut. With 30 bytes and an Le of 10, ten go back
    // with 6114 and twenty wait in pending_.
    pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(ne), data.end());
    data.resize(ne);
    return withStatus(std::move(data), withCount(0x6100, pending_.size()));
}

CardApplication::Bytes CardApplication::getResponse(const Apdu& apdu) {
    if (apdu.p1p2() != 0) return statusWord(kWrongP1P2);
    if (!apdu.data.empty() || !apdu.ne) return statusWord(kWrongLength);
    if (pending_.empty()) return statusWord(kConditionsNotSatisfied);
    // The waiting bytes are moved out first because withResponseData may fill pending_ again with
    // what still does not fit. The clear is needed since a moved-from vector is not guaranteed to
    // be empty. Repeated commands thus work through a long answer until 9000.
    Bytes data = std::move(pending_);
    pending_.clear();
    return withResponseData(std::move(data), *apdu.ne);
}

// --- Files ---------------------------------------------------------------------------------

std::optional<std::size_t> CardApplication::efFor(std::uint8_t sfi, std::uint16_t* failure) {
    // Finds the EF a command addresses: 0 is the current one, anything else a short identifier in
    // the current DF. `failure` is written only when nothing is returned.
    if (sfi == 0) {
        if (!currentEf_) *failure = kNoCurrentEf;
        return currentEf_;
    }
    const auto found = childBySfi(currentDf_, sfi);
    if (!found) {
        *failure = kFileNotFound;
        return std::nullopt;
    }
    // The EF becomes current, so later commands can reach it with identifier 0. It lies in the
    // current DF, so the verified PINs stay verified.
    makeCurrent(*found);
    return found;
}

bool CardApplication::allows(const AccessRule& rule) const {
    switch (rule.kind) {
        case AccessRule::Kind::Always:
            return true;
        case AccessRule::Kind::Never:
            return false;
        case AccessRule::Kind::Pin:
            return std::any_of(pins_.begin(), pins_.end(), [&](const PinState& p) {
                return p.setup.reference == rule.pin && p.verified;
            });
    }
    // A kind outside the enumeration is refused.
    return false;
}

CardApplication::Bytes CardApplication::readBinary(const Apdu& apdu) {
    const BinaryTarget target = binaryTarget(apdu.p1, apdu.p2);
    if (!target.valid) return statusWord(kWrongP1P2);
    if (!apdu.data.empty() || !apdu.ne) return statusWord(kWrongLength);
    std::uint16_t failure = kOk;
    const auto ef = efFor(target.sfi, &failure);
    if (!ef) return statusWord(failure);
    const Node& node = nodes_[*ef];
    if (node.kind != FileSetup::Kind::Transparent) return statusWord(kWrongStructure);
    if (!allows(node.read)) return statusWord(kSecurityNotSatisfied);
    if (target.offset >= node.contents.size()) return statusWord(kOffsetOutside);
    // The offset is known to be below the size, so this cannot wrap and is at least 1.
    const std::size_t available = node.contents.size() - target.offset;
    const std::size_t count = std::min(available, *apdu.ne);
    const auto begin = node.contents.begin() + static_cast<std::ptrdiff_t>(target.offset);
    Bytes data(begin, begin + static_cast<std::ptrdiff_t>(count));
    // With 10 bytes in the file, offset 8 and an Le of 5, two bytes go back with 6282. With an Le
    // of 00 the same two end in 9000.
    const bool shortOfLe = count < *apdu.ne && !apdu.neMax;
    return withStatus(std::move(data), shortOfLe ? kEndReached : kOk);
}

// The offset, any up to 65535, comes as data object 54 and the bytes go back in data object
// 53, within Le with its tag and length. P1-P2 0000 is the current EF, 0001 to 001E a short
// identifier, anything else an EF's identifier in the current DF; the EF becomes current.
CardApplication::Bytes CardApplication::readBinaryOdd(const Apdu& apdu) {
    // Without Le, as T=0 brings a command with data, up to 256 bytes.
    const std::size_t ne = apdu.ne.value_or(kShortMax);
    const bool neMax = !apdu.ne || apdu.neMax;
    // The tag, a one-byte length and a single byte of contents need three.
    if (ne < 3) return statusWord(kWrongLength);
    const auto data = apdu.data;
    // The offset object must fill the data exactly, with one or two bytes of value: 54 01 10 is
    // offset 16, 54 02 01 2C is 300.
    if (data.size() < 3 || data.size() > 4 || data[0] != 0x54 || data[1] != data.size() - 2)
        return statusWord(kWrongData);
    std::size_t offset = 0;
    for (std::size_t i = 2; i < data.size(); ++i) offset = offset << 8 | data[i];
    std::uint16_t failure = kOk;
    std::optional<std::size_t> ef;
    // P2 00 goes to efFor as identifier 0, the current EF, so the one call serves both cases.
    if (apdu.p1 == 0 && apdu.p2 < 0x1F) {
        ef = efFor(apdu.p2, &failure);
    } else if (const auto found = child(currentDf_, apdu.p1p2());
               found && nodes_[*found].kind != FileSetup::Kind::Df) {
        makeCurrent(*found);
        ef = found;
    } else {
        failure = kFileNotFound;
    }
    if (!ef) return statusWord(failure);
    const Node& node = nodes_[*ef];
    if (node.kind != FileSetup::Kind::Transparent) return statusWord(kWrongStructure);
    if (!allows(node.read)) return statusWord(kSecurityNotSatisfied);
    if (offset >= node.contents.size()) return statusWord(kOffsetOutside);
    const std::size_t available = node.contents.size() - offset;
    // The length of 53 takes one byte below 128, two below 256, three from there on.
    std::size_t count = std::min(available, ne - 2);
    // Each longer length field leaves less room for contents. With an Le of 256 and 1000 bytes
    // available, 254 is first cut to 253, and tag, two length bytes and contents then fill the 256
    // exactly.
    if (count >= 0x80) count = std::min(available, ne - 3);
    if (count >= 0x100) count = std::min(available, ne - 4);
    const auto begin = node.contents.begin() + static_cast<std::ptrdiff_t>(offset);
    Bytes object;
    appendObject(object, 0x53, std::span<const std::uint8_t>(&*begin, count));
    const bool shortOfLe = object.size() < ne && !neMax;
    return withStatus(std::move(object), shortOfLe ? kEndReached : kOk);
}

CardApplication::Bytes CardApplication::updateBinary(const Apdu& apdu) {
    const BinaryTarget target = binaryTarget(apdu.p1, apdu.p2);
    if (!target.valid) return statusWord(kWrongP1P2);
    // An update needs data and returns none, so an Le is refused.
    if (apdu.data.empty() || apdu.ne) return statusWord(kWrongLength);
    std::uint16_t failure = kOk;
    const auto ef = efFor(target.sfi, &failure);
    if (!ef) return statusWord(failure);
    Node& node = nodes_[*ef];
    if (node.kind != FileSetup::Kind::Transparent) return statusWord(kWrongStructure);
    if (!allows(node.update)) return statusWord(kSecurityNotSatisfied);
    if (target.offset >= node.contents.size()) return statusWord(kOffsetOutside);
    // The write is refused whole if it would pass the end: a file never grows. In a file of 10
    // bytes, 3 bytes at offset 8 give 6A84 and nothing is written. The subtraction relies on the
    // offset check before it.
    if (apdu.data.size() > node.contents.size() - target.offset) return statusWord(kNoSpaceInFile);
    std::copy(apdu.data.begin(), apdu.data.end(),
              node.contents.begin() + static_cast<std::ptrdiff_t>(target.offset));
    return statusWord(kOk);
}

// P1 the record number (00: the current record), P2 the short identifier in bits 8 to 4 (0:
// the current EF) and 100 in bits 3 to 1: the record P1 names.
CardApplication::Bytes CardApplication::readRecord(const Apdu& apdu) {
    const std::uint8_t sfi = apdu.p2 >> 3;
    // P2 2C is short identifier 5 with the mode 100. The other modes are refused, as are
    // identifier 31 and record number FF.
    if ((apdu.p2 & 0x07) != 0x04 || sfi == 0x1F || apdu.p1 == 0xFF) return statusWord(kWrongP1P2);
    if (!apdu.data.empty() || !apdu.ne) return statusWord(kWrongLength);
    std::uint16_t failure = kOk;
    const auto ef = efFor(sfi, &failure);
    if (!ef) return statusWord(failure);
    const Node& node = nodes_[*ef];
    if (node.kind != FileSetup::Kind::LinearFixed) return statusWord(kWrongStructure);
    if (!allows(node.read)) return statusWord(kSecurityNotSatisfied);
    std::optional<std::size_t> index = currentRecord_;
    // Record numbers start at 1 and the index at 0. With P1 00 the index stays that of the current
    // record, which is empty until a record of this EF has been read, and the answer is then 6A83.
    if (apdu.p1 != 0) index = apdu.p1 - 1u;
    if (!index || *index >= node.records.size()) return statusWord(kRecordNotFound);
    const Bytes& record = node.records[*index];
    // Records are not cut short: the answer gives the length to ask for instead, so a 16-byte
    // record read with an Le of 8 gives 6C10.
    if (record.size() > *apdu.ne) return statusWord(withCount(0x6C00, record.size()));
    // Set only once the read is certain to succeed, so a refused read leaves the current record
    // where it was.
    currentRecord_ = index;
    const bool shortOfLe = record.size() < *apdu.ne && !apdu.neMax;
    return withStatus(record, shortOfLe ? kEndReached : kOk);
}

// --- Security ------------------------------------------------------------------------------

CardApplication::PinState* CardApplication::pin(std::uint8_t reference) {
    for (PinState& p : pins_) {
        if (p.setup.reference == reference) return &p;
    }
    return nullptr;
}

// P1 00 verifies (no data: asks whether the PIN is verified); P1 FF without data ends its
// verification.
CardApplication::Bytes CardApplication::verify(const Apdu& apdu) {
    if (apdu.p1 != 0x00 && apdu.p1 != 0xFF) return statusWord(kWrongP1P2);
    if (apdu.ne || (apdu.p1 == 0xFF && !apdu.data.empty())) return statusWord(kWrongLength);
    PinState* state = pin(apdu.p2);
    if (!state) return statusWord(kReferenceNotFound);
    if (apdu.p1 == 0xFF) {
        state->verified = false;
        return statusWord(kOk);
    }
    // Comes before the comparison, so a blocked PIN refuses even the right value. It also keeps
    // the count from wrapping below zero further down.
    if (state->left == 0) return statusWord(kBlocked);
    if (apdu.data.empty())
        return statusWord(state->verified ? kOk : static_cast<std::uint16_t>(0x63C0 | state->left));
    // Given both ends of both ranges, the comparison covers the lengths too: the first digits of
    // the PIN alone, or the PIN with bytes added, do not pass.
    if (std::equal(apdu.data.begin(), apdu.data.end(), state->setup.value.begin(),
                   state->setup.value.end())) {
        // A success gives back the full number of tries.
        state->left = state->setup.tries;
        state->verified = true;
        return statusWord(kOk);
    }
    // A wrong value costs a try and ends an earlier verification. With one try left the answer is
    // 63C0, and the next attempt gets 6983.
    --state->left;
    state->verified = false;
    return statusWord(static_cast<std::uint16_t>(0x63C0 | state->left));
}

// Bytes from a generator seeded by the card's profile, so that a script gives the same
// challenges on every run; one that would repeat the last is changed, since a challenge given
// twice in a row lets a recorded answer pass.
CardApplication::Bytes CardApplication::getChallenge(const Apdu& apdu) {
    if (apdu.p1p2() != 0) return statusWord(kWrongP1P2);
    if (!apdu.data.empty() || !apdu.ne) return statusWord(kWrongLength);
    std::size_t size = *apdu.ne;
    if (challengeSize_ != 0) {
        // A card with a fixed challenge size takes only that Le or the maximum. With a size of 8,
        // an Le of 4 is answered 6C08.
        if (!apdu.neMax && size != challengeSize_) return statusWord(withCount(0x6C00, challengeSize_));
        size = challengeSize_;
    }
    if (size > kMaxChallengeSize) return statusWord(kWrongLength);
    Bytes challenge;
    while (challenge.size() < size) {
        // Each word gives up to eight bytes, the lowest first. What is left of the last word is
        // dropped, so a challenge of 4 bytes still moves the generator one full step.
        const std::uint64_t word = splitMix(random_);
        for (int i = 0; i < 8 && challenge.size() < size; ++i)
            challenge.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    // The first byte exists because the size is never 0: Le 00 has become the maximum, and a fixed
    // size of 0 means that Le decides.
    if (challenge == lastChallenge_) challenge[0] ^= 0x01;
    // Stored after the change, so the next comparison is with the bytes actually sent.
    lastChallenge_ = challenge;
    return withStatus(std::move(challenge), kOk);
}

}  // namespace emu
