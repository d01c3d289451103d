// The journal's text: Format and Parse (see CommitJournal.h for the format).
#include "Installer/Source/Engine/CommitJournal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Installer/Source/Engine/CommitJournalInternal.h"
#include "System/Checksum.h"

namespace CommitJournal {

using namespace Internal;

namespace {

// Appends the text to out, every byte below 0x21, 0x7f and '%' as "%XX".
void AppendEscaped(std::string& out, const std::string& text)
{
    static const char k_hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || byte == '%') {
            out += '%';
            out += k_hex[byte >> 4];
            out += k_hex[byte & 15];
        } else {
            out += c;
        }
    }
}

std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::string* out)
{
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Four fields: device, inode, size ("-" when it does not count) and birth
// time in nanoseconds ("-" when the file system does not tell it), or four
// "-" for an identity not taken.
std::string IdentityText(const Identity& id)
{
    if (!id.known)
        return "- - - -";
    std::string text = std::to_string(id.device) + " " + std::to_string(id.inode) + " ";
    text += id.sized ? std::to_string(id.size) : std::string("-");
    text += " ";
    text += id.born != 0 ? std::to_string(id.born) : std::string("-");
    return text;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return fields;
        start = blank + 1;
    }
}

bool ParseNumber(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The four fields of IdentityText from `at`.
bool ParseIdentity(const std::vector<std::string>& f, size_t at, Identity* id)
{
    *id = Identity();
    if (f[at] == "-" && f[at + 1] == "-" && f[at + 2] == "-" && f[at + 3] == "-")
        return true;
    if (!ParseNumber(f[at], &id->device) || !ParseNumber(f[at + 1], &id->inode))
        return false;
    id->known = true;
    if (f[at + 2] != "-") {
        id->sized = true;
        if (!ParseNumber(f[at + 2], &id->size))
            return false;
    }
    return f[at + 3] == "-" || (ParseNumber(f[at + 3], &id->born) && id->born != 0);
}

bool ParseKind(const std::string& text, Kind* kind)
{
    if (text == "f")
        *kind = k_file;
    else if (text == "d")
        *kind = k_folder;
    else
        return false;
    return true;
}

const char* PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::staged: return "staged";
    case Phase::commit: return "commit";
    case Phase::forward: return "forward";
    case Phase::undo: return "undo";
    }
    return "staged";
}

uint32_t Checksum(const std::string& text)
{
    uint32_t crc = 0;
    for (size_t at = 0; at < text.size();) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(text.size() - at, 1u << 30));
        crc = Tarvolin::Checksum::CRC32(reinterpret_cast<const uint8_t*>(text.data() + at), chunk, crc);
        at += chunk;
    }
    return crc;
}

} // namespace

// --- text -------------------------------------------------------------------------------

std::string Format(const Plan& plan)
{
    std::string text;
    size_t lines = 0;
    auto line = [&](const std::string& content) {
        text += content;
        text += '\n';
        ++lines;
    };
    line(k_magic);
    line(std::string("phase ") + PhaseName(plan.phase));
    if (plan.since != 0)
        line("since " + std::to_string(plan.since));
    line("folder " + Escape(plan.folder));
    // The install folder's file system: its device number then, the unique
    // id of its mount where its inode numbers do not outlive it ("-" where
    // they do), its name ("uuid:", "fsid:", "exfat:" or "mount:"), and
    // "above" where it was taken at a folder on the way (the install
    // folder was not made yet).
    if (!plan.volume.name.empty())
        line("volume " + std::to_string(plan.volume.device) + " " +
             (plan.volume.mount != 0 ? std::to_string(plan.volume.mount) : std::string("-")) + " " +
             Escape(plan.volume.name) + (plan.volume.atFolder ? "" : " above"));
    for (const Created& created : plan.created)
        line(std::string("created ") + static_cast<char>(created.kind) + " " + IdentityText(created.id) + " " +
             Escape(created.path));
    for (const Step& step : plan.steps) {
        std::string flags;
        if (step.optional)
            flags += 'o';
        if (step.skipped)
            flags += 's';
        if (step.kept)
            flags += 'k';
        if (step.placeholder)
            flags += 'p';
        if (flags.empty())
            flags = "-";
        line("step " + flags + " " + static_cast<char>(step.kind) + " " + IdentityText(step.fresh) + " " +
             static_cast<char>(step.oldKind) + " " + IdentityText(step.old) + " " + Escape(step.working) + " " +
             Escape(step.final) + " " + (step.trash.empty() ? std::string("-") : Escape(step.trash)));
    }
    // Where the file system does not keep its inode numbers across a mount:
    // a step's new ("n") or old ("o") file by its content, size and SHA-1.
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (!step.fresh.content.empty())
            line("content " + std::to_string(i) + " n " + std::to_string(step.fresh.size) + " " + step.fresh.content);
        if (!step.old.content.empty())
            line("content " + std::to_string(i) + " o " + std::to_string(step.old.size) + " " + step.old.content);
    }
    // The removals may be many: each line is put together in place.
    for (const Removal& removal : plan.removals) {
        text += "remove ";
        text += static_cast<char>(removal.kind);
        text += ' ';
        text += IdentityText(removal.id);
        text += ' ';
        for (size_t i = 0; i < removal.owners.size(); ++i) {
            if (i > 0)
                text += ',';
            text += std::to_string(removal.owners[i]);
        }
        if (removal.owners.empty())
            text += '-';
        text += ' ';
        AppendEscaped(text, removal.path);
        text += '\n';
        ++lines;
    }
    char end[64];
    std::snprintf(end, sizeof end, "end %zu %08x", lines, Checksum(text));
    text += end;
    text += '\n';
    return text;
}

namespace {

// One line of a journal's body (after its first line) into the plan; false
// for a line that is not one of the journal's. `phase` tells whether the
// phase line was read.
bool ParseLine(const std::string& current, Plan* plan, bool* phase)
{
    const std::vector<std::string> f = Fields(current);
    if (f[0] == "phase" && f.size() == 2 && !*phase) {
        *phase = true;
        if (f[1] == "staged")
            plan->phase = Phase::staged;
        else if (f[1] == "commit")
            plan->phase = Phase::commit;
        else if (f[1] == "forward")
            plan->phase = Phase::forward;
        else if (f[1] == "undo")
            plan->phase = Phase::undo;
        else
            return false;
    } else if (f[0] == "since" && f.size() == 2) {
        if (!ParseNumber(f[1], &plan->since))
            return false;
    } else if (f[0] == "folder" && f.size() == 2) {
        if (!Unescape(f[1], &plan->folder))
            return false;
    } else if (f[0] == "volume" && (f.size() == 4 || (f.size() == 5 && f[4] == "above")) &&
               plan->volume.name.empty()) {
        plan->volume.atFolder = f.size() == 4;
        if (!ParseNumber(f[1], &plan->volume.device) || !Unescape(f[3], &plan->volume.name) ||
            plan->volume.name.empty())
            return false;
        if (f[2] != "-" && (!ParseNumber(f[2], &plan->volume.mount) || plan->volume.mount == 0))
            return false;
    } else if (f[0] == "created" && f.size() == 7) {
        Created created;
        if (!ParseKind(f[1], &created.kind) || !ParseIdentity(f, 2, &created.id) ||
            !Unescape(f[6], &created.path) || created.path.empty())
            return false;
        plan->created.push_back(std::move(created));
    } else if (f[0] == "step" && f.size() == 15) {
        Step step;
        if (f[1] != "-") {
            for (const char c : f[1]) {
                if (c == 'o')
                    step.optional = true;
                else if (c == 's')
                    step.skipped = true;
                else if (c == 'k')
                    step.kept = true;
                else if (c == 'p')
                    step.placeholder = true;
                else
                    return false;
            }
        }
        if (!ParseKind(f[2], &step.kind) || !ParseIdentity(f, 3, &step.fresh) || !ParseKind(f[7], &step.oldKind) ||
            !ParseIdentity(f, 8, &step.old) || !Unescape(f[12], &step.working) || !Unescape(f[13], &step.final) ||
            step.working.empty() || step.final.empty())
            return false;
        if (f[14] != "-" && (!Unescape(f[14], &step.trash) || step.trash.empty()))
            return false;
        plan->steps.push_back(std::move(step));
    } else if (f[0] == "content" && f.size() == 5) {
        uint64_t index = 0;
        uint64_t size = 0;
        if (!ParseNumber(f[1], &index) || index >= plan->steps.size() || (f[2] != "n" && f[2] != "o") ||
            !ParseNumber(f[3], &size) || f[4].size() != 40 ||
            f[4].find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
        Identity& id = f[2] == "n" ? plan->steps[index].fresh : plan->steps[index].old;
        if (!id.content.empty())
            return false;
        id.content = f[4];
        id.size = size;
        id.sized = true;
    } else if (f[0] == "remove" && f.size() == 8) {
        Removal removal;
        if (!ParseKind(f[1], &removal.kind) || !ParseIdentity(f, 2, &removal.id) || !Unescape(f[7], &removal.path) ||
            removal.path.empty())
            return false;
        if (f[6] != "-") {
            size_t at = 0;
            while (at <= f[6].size()) {
                size_t comma = f[6].find(',', at);
                if (comma == std::string::npos)
                    comma = f[6].size();
                uint64_t owner = 0;
                if (!ParseNumber(f[6].substr(at, comma - at), &owner) || owner >= UINT32_MAX)
                    return false;
                removal.owners.push_back(static_cast<uint32_t>(owner));
                at = comma + 1;
            }
        }
        plan->removals.push_back(std::move(removal));
    } else {
        return false;
    }
    return true;
}

// The lines of a body, in order, up to the first that is not a journal's
// line; the count read, and whether every line was.
bool ParseBody(const std::string& body, Plan* plan, uint64_t* seen, bool* phase, int* version)
{
    *seen = 0;
    *phase = false;
    *version = 0;
    for (size_t start = 0; start < body.size();) {
        size_t stop = body.find('\n', start);
        if (stop == std::string::npos)
            stop = body.size();
        const std::string current = body.substr(start, stop - start);
        start = stop + 1;
        if (*version == 0) {
            if (current == k_magic)
                *version = 2;
            else if (current == k_magicVersion1)
                *version = 1;
            else
                return false;
            ++*seen;
            continue;
        }
        if (!ParseLine(current, plan, phase))
            return false;
        ++*seen;
    }
    return true;
}

} // namespace

bool Parse(const std::string& text, Plan* plan)
{
    *plan = Plan();
    // The last line, and the checksum of everything before it.
    if (text.size() < 2 || text.back() != '\n')
        return false;
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string::npos)
        return false;
    const std::string body = text.substr(0, lastStart + 1);
    const std::vector<std::string> end = Fields(text.substr(lastStart + 1, text.size() - lastStart - 2));
    uint64_t lines = 0;
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08x", Checksum(body));
    if (end.size() != 3 || end[0] != "end" || !ParseNumber(end[1], &lines) || end[2] != expected)
        return false;
    uint64_t seen = 0;
    bool phase = false;
    int version = 0;
    if (!ParseBody(body, plan, &seen, &phase, &version) || version == 0 || !phase || seen != lines)
        return false;
    // A version 1 journal knows no point of no return.
    if (version == 1 && plan->phase == Phase::forward)
        return false;
    for (const Removal& removal : plan->removals)
        for (const uint32_t owner : removal.owners)
            if (owner >= plan->steps.size())
                return false;
    return true;
}

bool Salvage(const std::string& text, Plan* plan)
{
    *plan = Plan();
    // The whole lines before the tear; the last line is whole only when a
    // line end follows it.
    const size_t lastEnd = text.rfind('\n');
    if (lastEnd == std::string::npos)
        return false;
    uint64_t seen = 0;
    bool phase = false;
    int version = 0;
    ParseBody(text.substr(0, lastEnd), plan, &seen, &phase, &version);
    if (version == 0)
        return false;
    if (!phase)
        plan->phase = Phase::staged;
    // What was read serves only a journal of a commit that never began (a
    // version of the staging): its working objects; nothing of the rest.
    plan->removals.clear();
    return true;
}

} // namespace CommitJournal
