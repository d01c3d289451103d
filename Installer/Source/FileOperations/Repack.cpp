#include "Installer/Source/FileOperations/Repack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/OutputWriters.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/MD5.h"

namespace {

using Binding = AttributeParser<Repack>::Binding;

// "input<N>_channel<M>" for row M * 8 + N.
const char* ChannelAttributeName(uint32_t row)
{
    static const std::vector<std::string> s_names = [] {
        std::vector<std::string> names;
        for (uint32_t m = 0; m < k_repackInputCount; ++m)
            for (uint32_t n = 0; n < k_repackInputCount; ++n)
                names.push_back("input" + std::to_string(n) + "_channel" + std::to_string(m));
        return names;
    }();
    return s_names[row].c_str();
}

const char* DigestAttributeName(uint32_t input)
{
    static const char* const k_names[k_repackInputCount] = {"md5_input0", "md5_input1", "md5_input2", "md5_input3",
                                                            "md5_input4", "md5_input5", "md5_input6", "md5_input7"};
    return k_names[input];
}

template <uint32_t... Row>
void AddChannelRows(std::vector<Binding>& rows, std::integer_sequence<uint32_t, Row...>)
{
    (rows.push_back({ChannelAttributeName(Row),
                     &Repack::SetInputOnChannel<Row % k_repackInputCount, Row / k_repackInputCount>}),
     ...);
}

template <uint32_t... Input>
void AddDigestRows(std::vector<Binding>& rows, std::integer_sequence<uint32_t, Input...>)
{
    (rows.push_back({DigestAttributeName(Input), &Repack::SetMD5<Input>}), ...);
}

std::vector<Binding> MakeAttributeRows()
{
    std::vector<Binding> rows;
    rows.push_back({"type", &Repack::SetType});
    rows.push_back({"from", &Repack::SetFrom});
    rows.push_back({"input0", &Repack::SetFrom});
    rows.push_back({"input1", &Repack::SetInput1});
    AddChannelRows(rows, std::make_integer_sequence<uint32_t, k_repackInputCount * k_repackInputCount>());
    rows.push_back({"md5", &Repack::SetMD5<0>});
    AddDigestRows(rows, std::make_integer_sequence<uint32_t, k_repackInputCount>());
    rows.push_back({"to", &Repack::SetTo});
    rows.push_back({"size", &Repack::SetSize});
    rows.push_back({"options", &Repack::SetOptions});
    return rows;
}

// The converter keywords of "type".
const AttributeParser<Repack>& GetKeywordTable();

// What a converter did with the current target's output, watched on its
// way: whether the output was closed as finished, and the notes (MESSAGE)
// the target answered. Every call goes to the real target.
class OutputWatch : public RepackTarget {
public:
    OutputWatch(RepackTarget* target, bool stopsRun) : m_target(target), m_stopsRun(stopsRun) {}

    bool SupportsIncrementalWrite() override { return m_target->SupportsIncrementalWrite(); }
    Result ConflictCheck(const std::string& name) override { return Note(m_target->ConflictCheck(name)); }
    Result ConflictCheckContainer() override { return Note(m_target->ConflictCheckContainer()); }
    Result Preflight(const std::string& name) override { return Note(m_target->Preflight(name)); }
    Result Open(const std::string& name, const std::string& source, uint32_t size,
                const std::string& options) override
    {
        Result result = Note(m_target->Open(name, source, size, options));
        m_state = result.IsFailure() ? k_none : k_open;
        return result;
    }
    Result Write(const void* data, uint32_t size) override { return Note(m_target->Write(data, size)); }
    // Whether a failed write ends the install is the operation's to say.
    bool DefersOutputs() const override { return m_target->DefersOutputs(); }
    std::shared_ptr<OutputWriters::Output> DeferOutput(bool /*stopsRun*/) override
    {
        m_deferred = m_target->DeferOutput(m_stopsRun);
        return m_deferred;
    }
    Result Close() override
    {
        Result result = Note(m_target->Close());
        m_state = result.IsFailure() ? k_failed : k_closed;
        return result;
    }
    Result Abort() override
    {
        m_state = k_failed;
        return Note(m_target->Abort());
    }
    Result Postflight(const std::string& name) override { return Note(m_target->Postflight(name)); }
    // Never a converter's business: the engine state releases the target.
    Result ReleaseTarget() override { return Result("A converter cannot release its target. (Repack::Execute)"); }
    float GetDurationFactor() override { return m_target->GetDurationFactor(); }
    float GetDiskSpaceFactor() override { return m_target->GetDiskSpaceFactor(); }
    Result DoKVRCopy(KVRFile& file, const std::string& name) override { return Note(m_target->DoKVRCopy(file, name)); }
    Result GetKVRArchive(ArchiveHandle* archive) override { return Note(m_target->GetKVRArchive(archive)); }
    void DiscardOutput(const std::string& name) override { m_target->DiscardOutput(name); }

    // The last output was closed without a failure and not aborted after.
    bool IsFinished() const { return m_state == k_closed; }
    // Whether the last output went to the writers.
    bool IsDeferred() const { return m_deferred != nullptr; }
    // Waits for the writer to be done with that output: its result (that of
    // the writes and the close).
    Result WaitForWriter() { return m_deferred ? m_deferred->Wait() : Result(); }
    RepackTarget* GetTarget() const { return m_target; }
    const std::vector<Result>& GetNotes() const { return m_notes; }

private:
    enum State { k_none, k_open, k_closed, k_failed };

    Result Note(Result result)
    {
        if (result.GetSeverity() == Result::MESSAGE && !result.GetMessage().empty())
            m_notes.push_back(result);
        return result;
    }

    RepackTarget* m_target;
    const bool m_stopsRun;
    State m_state = k_none;
    std::vector<Result> m_notes;
    std::shared_ptr<OutputWriters::Output> m_deferred;
};

Result MissingTarget(const char* pass)
{
    return Result(Result::ERROR, FormatText("Repack target was unspecified. (Repack::%s)", pass));
}

} // namespace

// The converter's view of the target during one Execute; a failed write of
// an output outside a nonfatal block ends the install.
struct Repack::Pending {
    explicit Pending(RepackTarget* target) : watch(target, !::InstallerState.IsNonfatal()) {}
    OutputWatch watch;
};

// --- creation and attributes ------------------------------------------------------------------------------

const AttributeParser<Repack>& Repack::GetAttributeTable()
{
    static const std::vector<Binding> s_rows = MakeAttributeRows();
    static const AttributeParser<Repack> s_table(s_rows.data(), s_rows.size());
    return s_table;
}

Result Repack::Create(FileOperation** operation, const char** attributes)
{
    return CreateWithAttributes(operation, attributes, GetAttributeTable());
}

Repack::Repack() = default;
Repack::~Repack()
{
    // Never left to a writer after the operation is gone.
    if (m_pending)
        m_pending->watch.WaitForWriter();
}

template <class C>
Result Repack::SetConverterTo(const char* /*value*/)
{
    if (m_converter)
        return Result(Result::ERROR,
                      "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    m_converter = std::make_unique<C>();
    return Result();
}

namespace {

const AttributeParser<Repack>& GetKeywordTable()
{
    static const AttributeParser<Repack> s_keywords = {
        {"raw", &Repack::SetConverterTo<PassthroughConverter>},
        {"emptyfile", &Repack::SetConverterTo<EmptyFileConverter>},
        {"kvrcopy", &Repack::SetConverterTo<KivraCopyConverter>},
        {"deletemarker", &Repack::SetConverterTo<DeleteMarkerConverter>},
        {"ogg", &Repack::SetConverterTo<OggConverter>},
        {"patch", &Repack::SetConverterTo<PatchConverter>},
        {"copypatch", &Repack::SetConverterTo<CopyPatchConverter>},
    };
    return s_keywords;
}

} // namespace

Result Repack::SetType(const char* value)
{
    // Matched exactly, as written.
    return GetKeywordTable().ParseOne(this, value, value);
}

Result Repack::SetPathAndChannelForInput(uint32_t input, uint32_t channel, const char* value)
{
    m_path[input] = ::Symbols.Substitute(value);
    m_channel[input] = channel;
    return Result();
}

Result Repack::SetMD5ForInput(uint32_t input, const char* value)
{
    Tarvolin::ParseMD5Digest(m_md5[input].data(), value);
    return Result();
}

Result Repack::SetTo(const char* value)
{
    m_to = ::Symbols.Substitute(value);
    return Result();
}

Result Repack::SetSize(const char* value)
{
    const std::string text = ::Symbols.Substitute(value);
    const bool estimate = !text.empty() && text.back() == '?';
    if (estimate)
        m_estimate = true;
    m_refusedSize.clear();
    // Read like atoll: blanks, a sign, digits up to the first other
    // character ("12abc" is 12); "" and "?" are 0, "-1" the unknown size. A
    // text without digits, a negative number and one beyond 32 bits are
    // no size: the size counts as not given, Validate says so, and the
    // output is not compared with it.
    const std::string number = estimate ? text.substr(0, text.size() - 1) : text;
    if (number.empty()) {
        m_size = 0;
        return Result();
    }
    errno = 0;
    char* end = nullptr;
    const long long read = std::strtoll(number.c_str(), &end, 10);
    const bool digits = end != number.c_str();
    if (digits && errno == 0 && read >= -1 && read <= 0xFFFFFFFFLL) {
        m_size = read == -1 ? k_unknownRepackSize : static_cast<uint32_t>(read);
        return Result();
    }
    m_size = k_unknownRepackSize;
    m_refusedSize = text;
    return Result();
}

Result Repack::SetOptions(const char* value)
{
    m_options = ::Symbols.Substitute(value);
    return Result();
}

Converter& Repack::EnsureConverter()
{
    if (!m_converter)
        m_converter = std::make_unique<PassthroughConverter>();
    return *m_converter;
}

// --- passes -----------------------------------------------------------------------------------------------------

Result Repack::Validate()
{
    if (m_to.empty())
        m_to = m_path[0];
    Converter& converter = EnsureConverter();
    const uint32_t inputs = (m_path[0].empty() ? 0u : 1u) + (m_path[1].empty() ? 0u : 1u);
    if (!converter.AcceptsInputCount(inputs)) {
        return Result(Result::ERROR, FormatText("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                                BackslashesToSlashes(m_path[0]).c_str(), static_cast<int>(inputs)));
    }
    if (!m_refusedSize.empty()) {
        return Result(Result::WARNING, FormatText("The size \"%s\" given for \"%s\" is not a number of bytes; it "
                                                  "counts as not given. (Repack::Validate)",
                                                  ShowText(m_refusedSize).c_str(),
                                                  BackslashesToSlashes(m_path[0]).c_str()));
    }
    if (m_size == k_unknownRepackSize) {
        return Result(Result::WARNING, FormatText("No size was given for \"%s\". (Repack::Validate)",
                                                  BackslashesToSlashes(m_path[0]).c_str()));
    }
    return Result();
}

Result Repack::CalculateDiskSpaceAndInstallDuration()
{
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    if (target == nullptr)
        return MissingTarget("CalculateDiskSpaceAndInstallDuration");
    if (m_size == k_unknownRepackSize) {
        m_diskSpace = 1;
        m_duration = 1.0f;
        return Result();
    }
    Converter& converter = EnsureConverter();
    const float size = static_cast<float>(m_size >> 16) * 65536.0f + static_cast<float>(m_size & 0xFFFF);
    const float bytes = size * converter.GetDiskSpaceFactor() * target->GetDiskSpaceFactor();
    if (!(bytes >= 0.0f))
        m_diskSpace = 0;
    else if (bytes >= 4294967296.0f)
        m_diskSpace = 0xFFFFFFFF;
    else
        m_diskSpace = static_cast<uint32_t>(bytes);
    m_duration = size * converter.GetDurationFactor() * target->GetDurationFactor();
    return Result();
}

Result Repack::ConflictCheck()
{
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    if (target == nullptr)
        return MissingTarget("ConflictCheck");
    return target->ConflictCheck(m_to);
}

Result Repack::Preflight()
{
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    if (target == nullptr)
        return MissingTarget("Preflight");
    return target->Preflight(m_to);
}

Result Repack::Preload()
{
    EnsureConverter();
    Result result;
    for (uint32_t input = 0; input < k_repackInputCount; ++input)
        result.Merge(Converter::Preload(m_path[input], m_md5[input], ::InstallerState.GetArchiveList(m_channel[input])));
    return result;
}

Result Repack::Execute()
{
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    if (target == nullptr)
        return MissingTarget("Execute");
    if (m_pending)
        Abandon();
    auto pending = std::make_unique<Pending>(target);
    // A size text that gave no size was named by Validate already: the
    // output is not compared with the unknown size it stands for as well.
    const bool compareSize = !m_estimate && m_refusedSize.empty();
    Result result =
        EnsureConverter().Repack(&pending->watch, m_path, m_channel, m_md5, m_to, m_options, m_size, !compareSize);
    // An output still being written is concluded when it is settled.
    if (pending->watch.IsDeferred()) {
        m_pending = std::move(pending);
        return result;
    }
    return Conclude(*pending, std::move(result));
}

bool Repack::MayRunBesidePending() const
{
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    return target != nullptr && target->DefersOutputs();
}

Result Repack::Settle(const Result& answered)
{
    std::unique_ptr<Pending> pending = std::move(m_pending);
    if (!pending)
        return answered;
    // The writes' and the close's results come after the converter's, as
    // they would have on this thread (a failed write replaces a size
    // warning).
    Result result = answered;
    result.Merge(pending->watch.WaitForWriter());
    return Conclude(*pending, std::move(result));
}

void Repack::Abandon()
{
    std::unique_ptr<Pending> pending = std::move(m_pending);
    if (!pending)
        return;
    pending->watch.WaitForWriter();
    pending->watch.GetTarget()->DiscardOutput(m_to);
}

Result Repack::Conclude(Pending& pending, Result result)
{
    OutputWatch& watch = pending.watch;
    // What the converter did not finish is never committed.
    if (result.IsFailure() || !watch.IsFinished())
        watch.GetTarget()->DiscardOutput(m_to);
    // The target's notes that a later result replaced reach the log here;
    // the one the result still carries is logged with the pass's result.
    std::vector<Result> logged;
    for (const Result& note : watch.GetNotes()) {
        if (note == result)
            continue;
        bool seen = false;
        for (const Result& earlier : logged)
            seen = seen || earlier == note;
        if (seen)
            continue;
        logged.push_back(note);
        ::InstallLog.AddResult(note);
    }
    return result;
}

Result Repack::Postflight()
{
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    if (target == nullptr)
        return MissingTarget("Postflight");
    return target->Postflight(m_to);
}
