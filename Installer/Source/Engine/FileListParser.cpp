/*
 * Turns the XML elements of an install script into operations on a FileOperationList. Each start
 * or end tag is looked up in one of two static tables that bind it to a member function: operation
 * tags go to CreateOp for their kind, conditions and datasets to handlers of the base classes. The
 * "install", "move", "copy" and "extract" elements are rewritten instead, by calling the table
 * handlers again with the simpler tags they stand for. The symbols, conditions and installer state
 * are globals, so what one element sets can affect the elements after it.
 */
#include "Installer/Source/Engine/FileListParser.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/AttributeParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

// The list handed to handlers of tags without attributes.
const char* k_noAttributes[] = {nullptr};

// --- synthesised attribute lists --------------------------------------------

// An attribute list in expat's form built from (name, value) pairs; a pair
// whose value is empty is left out.
class SyntheticAttributes {
public:
    // Only the value is stored as a copy; the name stays a pointer and must outlive the object, as
    // string literals do. Dropping an empty value means that an attribute the script left out is
    // also absent from the synthesised element.
    SyntheticAttributes& Add(const char* name, std::string value)
    {
        if (!value.empty())
            m_pairs.emplace_back(name, std::move(value));
        return *this;
    }

    // Valid until the next Add.
    const char** Get()
    {
        // Rebuilt on each call, because growing m_pairs can move its strings and leave earlier
        // c_str pointers dangling. Adding input0 = "a" and an empty "to" gives the list "input0",
        // "a", null.
        m_pointers.clear();
        for (const auto& pair : m_pairs) {
            m_pointers.push_back(pair.first);
            m_pointers.push_back(pair.second.c_str());
        }
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<std::pair<const char*, std::string>> m_pairs;
    std::vector<const char*> m_pointers;
};

// --- attribute objects of the parse-time elements ----------------------------

struct ReplaceAttributes {
    // Empty when the attribute is absent or has no text; CreateSymbol refuses both.
    std::string symbol;
    // May stay empty, and the symbol is then set to empty text.
    std::string with;

    Result SetSymbol(const char* value)
    {
        // A std::string must not be assigned from a null pointer, so null becomes empty text.
        symbol = value ? value : "";
        return Result();
    }
    Result SetWith(const char* value)
    {
        with = value ? value : "";
        return Result();
    }
};

// Filled through the attribute table in ReuseArchive, which treats a path still empty after the
// parse as missing.
struct ReuseArchiveAttributes {
    std::string path;

    Result SetPath(const char* value)
    {
        path = value ? value : "";
        return Result();
    }
};

// --- element tables ------------------------------------------------------------

using ElementTable = AttributeParser<FileListParser, const char**>;
using ElementHandler = ElementTable::Member;

// A string comparison usable in constant expressions, which the table lookup below needs. The loop
// stops at the first difference or at the end of the first name, and the final test tells a prefix
// from a full match: "copy" and "copy2" stop at the terminator and '2', so they differ.
constexpr bool SameName(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The row of k_operationElements for the element's tag, or -1.
constexpr int FindOperationElement(const char* element, ElementTag tag)
{
    // The tag is part of the match because an element can have a row for each: "disc" finds row 5
    // for Start and row 6 for End.
    for (size_t i = 0; i < k_operationElementCount; ++i)
        if (k_operationElements[i].tag == tag && SameName(k_operationElements[i].element, element))
            return static_cast<int>(i);
    return -1;
}

template <int Row>
constexpr ElementHandler OperationHandler()
{
    // This has to be if constexpr: for Row -1 the other branch would index the table out of range,
    // and a discarded branch is not instantiated.
    if constexpr (Row < 0)
        return &FileListParser::DoNothing;
    else
        return &FileListParser::CreateOp<k_operationElements[Row].kind>;
}

// Every operation element gets the handler of its row for the table's tag,
// or DoNothing when that tag makes no operation. (An element with rows for
// both tags appears twice, bound to the same handler both times.)
template <ElementTag Tag, size_t Index>
constexpr ElementHandler HandlerFor()
{
    // In the end table, index 0 ("multipass_install") finds row 1 and gets FinishInstall, while
    // index 2 ("pass") finds no End row and gets DoNothing.
    return OperationHandler<FindOperationElement(k_operationElements[Index].element, Tag)>();
}

// The pack expands to one entry for each row of k_operationElements, so a row added there reaches
// both tables without a change here. The table is built on the first call and then shared by all
// parsers.
template <size_t... Index>
const ElementTable& GetStartTable(std::index_sequence<Index...>)
{
    static const ElementTable s_table = {
        {"install", &FileListParser::SynthesizeInstallStart},
        {"if", &ComparisonParser::StartIf},
        {"then", &ComparisonParser::StartThen},
        {"else", &ComparisonParser::StartElse},
        {"dataset", &DatasetParser::StartDataset},
        {"replace", &FileListParser::CreateSymbol},
        {"reuse_archive", &FileListParser::ReuseArchive},
        {"move", &FileListParser::SynthesizeMoveOp},
        {"copy", &FileListParser::SynthesizeCopyOp},
        {"extract", &FileListParser::SynthesizeCopyOp},
        {k_operationElements[Index].element, HandlerFor<ElementTag::Start, Index>()}...,
    };
    return s_table;
}

// Lists the same names as the start table, so an end tag has an entry wherever its start tag has
// one, even if it does nothing.
template <size_t... Index>
const ElementTable& GetEndTable(std::index_sequence<Index...>)
{
    static const ElementTable s_table = {
        {"install", &FileListParser::SynthesizeInstallEnd},
        {"if", &ComparisonParser::EndIf},
        {"then", &ComparisonParser::EndThen},
        {"else", &ComparisonParser::EndElse},
        {"dataset", &DatasetParser::EndDataset},
        {"replace", &FileListParser::DoNothing},
        {"reuse_archive", &FileListParser::DoNothing},
        {"move", &FileListParser::DoNothing},
        {"copy", &FileListParser::DoNothing},
        {"extract", &FileListParser::DoNothing},
        {k_operationElements[Index].element, HandlerFor<ElementTag::End, Index>()}...,
    };
    return s_table;
}

const ElementTable& GetStartTable()
{
    return GetStartTable(std::make_index_sequence<k_operationElementCount>());
}

const ElementTable& GetEndTable()
{
    return GetEndTable(std::make_index_sequence<k_operationElementCount>());
}

} // namespace

// --- construction and entry points ---------------------------------------------

FileListParser::FileListParser(FileOperationList* list) : m_operations(list) {}

// A parse stopped by an XML error may leave "if" or "dataset" levels open;
// that parse has already failed with an ERROR, so nothing is checked here.
FileListParser::~FileListParser() = default;

// Replace elements write to the global symbol table, so it is reverted before the first element is
// handled. Operations go into the caller's list as the elements are read, so a failed load can
// leave some of them there.
Result FileListParser::LoadFromFile(const char* path, FileOperationList* list)
{
    ::Symbols.RevertToPermanent();
    FileListParser parser(list);
    return parser.LoadXMLFromFile(path);
}

Result FileListParser::LoadFromArchive(ArchiveHandle archive, const char* name,
                                       FileOperationList* list)
{
    ::Symbols.RevertToPermanent();
    FileListParser parser(list);
    return parser.LoadXMLFromArchive(archive, name);
}

// The qualification is needed, since the unqualified name would make this function call itself.
uint32_t FileListParser::GetCurrentLineNumber() const { return XMLParser::GetCurrentLineNumber(); }

// --- callbacks -------------------------------------------------------------------

Result FileListParser::BeginDocument() { return Result(); }

// Skipped elements are dispatched as well; the handlers that have an effect test IsSkippingElement
// themselves.
Result FileListParser::StartElement(const char* name, const char** attributes)
{
    return CallStartHandler(name, attributes);
}

Result FileListParser::CharacterData(const char* /*text*/, int32_t /*length*/) { return Result(); }

Result FileListParser::EndElement(const char* name) { return CallEndHandler(name); }

Result FileListParser::EndDocument() { return Result(); }

// Also the way in for synthesised elements, which thus get the same lookup and skip test as
// written ones. A null list becomes an empty one, so a handler can walk it without a test.
Result FileListParser::CallStartHandler(const char* element, const char** attributes)
{
    return GetStartTable().ParseOne(this, element, attributes ? attributes : k_noAttributes);
}

Result FileListParser::CallEndHandler(const char* element)
{
    return GetEndTable().ParseOne(this, element, k_noAttributes);
}

// --- handlers ----------------------------------------------------------------------

Result FileListParser::DoNothing(const char** /*attributes*/) { return Result(); }

Result FileListParser::CreateOperation(OperationKind kind, const char** attributes)
{
    // A skipped element succeeds before its attributes are looked at, so mistakes in them are not
    // reported.
    if (IsSkippingElement())
        return Result();

    FileOperation* operation = nullptr;
    // Looked up anew for each element, so a factory exchanged in the middle of a parse applies
    // from the next lookup on.
    const OperationFactory factory = GetOperationFactory(kind);
    Result result = factory != nullptr
                        ? factory(&operation, attributes ? attributes : k_noAttributes)
                        : Result(Result::ERROR);
    // An operation that was made goes to the list even when the result is a failure, so that the
    // pointer is not dropped; the caller still gets the result.
    if (operation != nullptr) {
        m_operations->Add(operation);
        return result;
    }
    // Nothing was made, yet the factory reported no more than a message. Passing that on would let
    // the script load without the operation, so it is raised to an error; a more severe result is
    // returned unchanged.
    if (result.GetSeverity() <= Result::MESSAGE) {
        return Result(Result::ERROR,
                      LocalizedFormat("Unknown XML parse error on line %u. {ContactTechSupport} "
                                      "(FileListParser::CreateOp)",
                                      static_cast<unsigned>(GetCurrentLineNumber())));
    }
    return result;
}

Result FileListParser::CreateSymbol(const char** attributes)
{
    if (IsSkippingElement())
        return Result();

    static const AttributeParser<ReplaceAttributes> s_table = {
        {"symbol", &ReplaceAttributes::SetSymbol},
        {"with", &ReplaceAttributes::SetWith},
    };
    ReplaceAttributes replace;
    const Result result = s_table.Parse(&replace, attributes);
    if (result.IsFailure())
        return result;
    if (replace.symbol.empty()) {
        return Result(Result::ERROR,
                      LocalizedFormat("A replace tag is missing its symbol. {ContactTechSupport} "
                                      "(FileListParser::CreateSymbol)\n"));
    }
    ::Symbols.Set(replace.symbol.c_str(), replace.with.c_str());
    // Returning the parse result keeps whatever it reported short of a failure.
    return result;
}

Result FileListParser::ReuseArchive(const char** attributes)
{
    if (IsSkippingElement())
        return Result();

    static const AttributeParser<ReuseArchiveAttributes> s_table = {
        {"path", &ReuseArchiveAttributes::SetPath},
    };
    ReuseArchiveAttributes reuse;
    const Result result = s_table.Parse(&reuse, attributes);
    if (result.IsFailure())
        return result;
    if (reuse.path.empty()) {
        return Result(Result::ERROR,
                      LocalizedFormat("A reuse archive tag is missing its path. {ContactTechSupport} "
                                      "(FileListParser::ReuseArchive)\n"));
    }

    // The separator is ensured before joining: an install path of "C:\Game" and a path of
    // "data.bin" give "C:\Game\data.bin".
    const std::string path =
        EnsureTrailingChar(::Symbols.Substitute("{OriginalInstallPath}"), '\\') + reuse.path;

    // The counter's value plus 6, kept within the archive library's signed
    // priorities; the counter then grows by one (without wrapping).
    uint32_t& counter = ::InstallerState.m_priorityCounter;
    // Widened to 64 bits so that the sum cannot wrap. A counter of 0 gives 6, 2147483641 gives
    // exactly INT32_MAX, and larger counters stay at that limit.
    const int64_t wanted = static_cast<int64_t>(counter) + 6;
    const int32_t priority = wanted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(wanted);
    // Done before the open, so an archive that fails to open uses up a number too.
    if (counter != UINT32_MAX)
        ++counter;

    ArchiveHandle archive = 0;
    // A failed open is not an error here: the archive is just not added, and the element still
    // succeeds.
    if (KFileOpenArchive(path.c_str(), priority, 0, &archive) && archive != 0)
        ::InstallerState.AddReusedArchive(archive);
    return result;
}

Result FileListParser::SynthesizeInstallStart(const char** attributes)
{
    Result result;
    // Both elements receive the full attribute list of "install". Only the first has an end
    // operation, so SynthesizeInstallEnd closes "multipass_install" and has nothing to close for
    // "pass".
    result.Merge(CallStartHandler("multipass_install", attributes));
    result.Merge(CallStartHandler("pass", attributes));
    return result;
}

Result FileListParser::SynthesizeInstallEnd(const char** /*attributes*/)
{
    Result result;
    // The uninstall data needs its own target around it, opened and closed here, before the
    // install itself is finished. Without the Win32 condition only the finishing step remains.
    if (::Conditions.IsSet("Win32")) {
        SyntheticAttributes target;
        target.Add("location", "uninstall");
        result.Merge(CallStartHandler("target", target.Get()));

        SyntheticAttributes uninstall;
        uninstall.Add("path", "Uninstall.xml");
        const char* element = ::InstallerProductData.Contains("BaseUninstallRegistryKey")
                                  ? "update_uninstall_data"
                                  : "create_uninstall_data";
        // No end handler is called for this element, because neither of the two possible tags has
        // an End row.
        result.Merge(CallStartHandler(element, uninstall.Get()));
        result.Merge(CallEndHandler("target"));
    }
    result.Merge(CallEndHandler("multipass_install"));
    return result;
}

// Shared by the move and copy handlers; the method argument puts the name of the calling handler
// into the text.
Result FileListParser::SubstitutionTooLong(const char* method) const
{
    return Result(Result::ERROR,
                  LocalizedFormat("The symbols of an attribute on line %u of the installer file list "
                                  "expand to more than %u bytes. {ContactTechSupport} (%s)",
                                  static_cast<unsigned>(GetCurrentLineNumber()),
                                  static_cast<unsigned>(SymbolTable::k_maximumSubstitutedLength), method));
}

Result FileListParser::SynthesizeMoveOp(const char** attributes)
{
    // Built before the skip test, so the deprecation is reported even for an element that is
    // skipped.
    Result result(Result::WARNING,
                  LocalizedFormat("The <move> tag is deprecated. (Used on line %d of the "
                                  "installer file list.) {ContactTechSupport} "
                                  "(FileListParser::SynthesizeMoveOp)",
                                  static_cast<int>(GetCurrentLineNumber())));
    if (IsSkippingElement())
        return result;

    // The enumerators index slots, and k_slots must stay last because it gives the array its size.
    enum { k_source, k_destination, k_optional, k_slots };
    std::string slots[k_slots];
    // Names and values alternate and a null name ends the list, hence the step of two. All
    // attributes are read before the first operation is made, so a bad one adds nothing to the
    // list.
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        const std::string name = pair[0];
        int slot;
        if (name == "from")
            slot = k_source;
        else if (name == "to")
            slot = k_destination;
        else if (name == "optional")
            slot = k_optional;
        else
            return Result(Result::ERROR,
                          LocalizedFormat("Unrecognized attribute \"%s\". {ContactTechSupport} "
                                          "(FileListParser::SynthesizeMoveOp)",
                                          pair[0]));
        if (!::Symbols.Substitute(pair[1], &slots[slot]))
            return SubstitutionTooLong("FileListParser::SynthesizeMoveOp");
    }
    // Read after substitution, so that the flag can come from a symbol.
    const bool optional = ParseLeadingInteger(slots[k_optional].c_str()) != 0;

    SyntheticAttributes remove;
    // The delete takes the optional flag as an attribute of its own, while the repack further down
    // is wrapped in a "nonfatal" pair instead.
    remove.Add("type", "file")
        .Add("path", slots[k_source])
        .Add("optional", slots[k_optional])
        .Add("__use_source_path__", "1");
    result.Merge(CallStartHandler("delete", remove.Get()));

    SyntheticAttributes target;
    target.Add("type", "file");
    result.Merge(CallStartHandler("repack_into", target.Get()));
    // Opened inside "repack_into" and closed before it, so that the two pairs nest properly and
    // the pair encloses the repack alone.
    if (optional)
        result.Merge(CallStartHandler("nonfatal", k_noAttributes));

    SyntheticAttributes repack;
    repack.Add("input0", slots[k_source]).Add("to", slots[k_destination]).Add("size", "1?");
    result.Merge(CallStartHandler("repack", repack.Get()));

    if (optional)
        result.Merge(CallEndHandler("nonfatal"));
    result.Merge(CallEndHandler("repack_into"));
    return result;
}

Result FileListParser::SynthesizeCopyOp(const char** attributes)
{
    Result result(Result::WARNING,
                  LocalizedFormat("The <copy> and <extract> tags are deprecated. (Used on line %d "
                                  "of the installer file list.) {ContactTechSupport} "
                                  "(FileListParser::SynthesizeCopyOp)",
                                  static_cast<int>(GetCurrentLineNumber())));
    if (IsSkippingElement())
        return result;

    // "from" and "input0" are two spellings of one value and share k_source.
    enum { k_source, k_destination, k_size, k_typeAndCreator, k_conflict, k_uninstall, k_slots };
    std::string slots[k_slots];
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        const std::string name = pair[0];
        int slot;
        if (name == "from" || name == "input0")
            slot = k_source;
        else if (name == "to")
            slot = k_destination;
        else if (name == "size")
            slot = k_size;
        else if (name == "type_and_creator")
            slot = k_typeAndCreator;
        else if (name == "conflict")
            slot = k_conflict;
        else if (name == "uninstall")
            slot = k_uninstall;
        else
            return Result(Result::ERROR,
                          LocalizedFormat("Unrecognized attribute \"%s\". {ContactTechSupport} "
                                          "(FileListParser::SynthesizeCopyOp)",
                                          pair[0]));
        if (!::Symbols.Substitute(pair[1], &slots[slot]))
            return SubstitutionTooLong("FileListParser::SynthesizeCopyOp");
    }
    // Left empty when there is no value, so that Add drops the attribute instead of passing a bare
    // prefix. A value of "abcd" gives "type_and_creator/abcd".
    const std::string options = slots[k_typeAndCreator].empty()
                                    ? std::string()
                                    : FormatText("type_and_creator/%s",
                                                 slots[k_typeAndCreator].c_str());

    SyntheticAttributes target;
    target.Add("type", "file")
        .Add("conflict", slots[k_conflict])
        .Add("uninstall", slots[k_uninstall])
        .Add("options", options);
    // The conflict and uninstall settings belong to the target, so they go here, while source,
    // destination and size go to the repack inside it.
    result.Merge(CallStartHandler("repack_into", target.Get()));

    SyntheticAttributes repack;
    repack.Add("input0", slots[k_source]).Add("to", slots[k_destination]).Add("size", slots[k_size]);
    result.Merge(CallStartHandler("repack", repack.Get()));

    // Balances the "repack_into" opened above; "repack" itself has no end operation to call.
    result.Merge(CallEndHandler("repack_into"));
    return result;
}
