// The "repack" element (and the deprecated "move", "copy" and "extract",
// which the parser rewrites into it): up to eight inputs turned into one
// output of the current repack target by the operation's converter
// (Converters.h), chosen by "type" ("raw" unless given).
//
// Attributes, in the order of the table: "type" (a converter keyword, not
// substituted; a second converter is an ERROR), "from" and "input0" (input
// 0 on channel 0), "input1" (input 1 on channel 1), "inputN_channelM" for M
// = 0..7 and N = 0..7 (input N on channel M), "md5" (input 0) and
// "md5_input0" ... "md5_input7" (32 hex digits, not substituted; any other
// length gives no digest), "to" (the output's name, relative to the target
// path; input 0's path when empty), "size" (the output's size: a decimal
// number read like atoll, "-1" for unknown; a trailing '?' marks it as an
// estimate; a text without digits, a negative number and one beyond 32 bits
// count as unknown, Validate warns naming them, and the output is not
// compared with them) and "options" (handed to the target). Paths,
// "to", "size" and "options" pass through the run-time Symbols. Naming an
// input again replaces both its path and its channel.
//
// Passes: Validate defaults "to" and the converter and checks the input
// count (inputs 0 and 1 only) and the size; the calculating pass turns the
// size into disk bytes and a duration weight with the converter's and the
// target's factors; the conflict, preflighting and postflighting passes go
// to the target with "to"; the preloading pass preloads the eight inputs;
// the executing pass runs the converter. Every pass but Validate and
// Preload needs a current target: "Repack target was unspecified.
// (Repack::<pass>)" otherwise.
//
// An output its converter did not finish (an ERROR or CANCEL, also inside
// a nonfatal block where the pass turns the ERROR into a MESSAGE, or an
// output the target aborted or never opened) is handed back to the target
// (RepackTarget::DiscardOutput): the commit leaves whatever was at its path
// and the uninstall data does not list it. Notes the target returned
// (MESSAGE, such as "{FinderInfoOf%sNotKept}") that a later, worse result
// replaced go to the HTML install log on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/Engine/FileOperation.h"

class Repack : public FileOperation {
public:
    static constexpr uint32_t k_attributeCount = 80;

    static Result Create(FileOperation** operation, const char** attributes);
    // The attribute table (built once): the names in registration order.
    static const AttributeParser<Repack>& GetAttributeTable();

    Repack();
    ~Repack() override;

    Result Validate() override;
    Result CalculateDiskSpaceAndInstallDuration() override;
    Result ConflictCheck() override;
    Result Preflight() override;
    Result Preload() override;
    Result Execute() override;
    Result Postflight() override;
    // Repacks into a target that hands outputs to the output writers run
    // while earlier ones are still being written; Execute leaves one
    // pending when its output went to the writers, and its result is
    // settled once the output's writer is done with it.
    bool MayRunBesidePending() const override;
    bool IsPending() const override { return m_pending != nullptr; }
    Result Settle(const Result& answered) override;
    void Abandon() override;

    // --- attribute setters -------------------------------------------------------------

    Result SetType(const char* value);
    Result SetFrom(const char* value) { return SetPathAndChannelForInput(0, 0, value); }
    Result SetInput1(const char* value) { return SetPathAndChannelForInput(1, 1, value); }
    template <uint32_t N, uint32_t M>
    Result SetInputOnChannel(const char* value)
    {
        static_assert(N < k_repackInputCount && M < k_repackInputCount, "eight inputs and channels");
        return SetPathAndChannelForInput(N, M, value);
    }
    template <uint32_t N>
    Result SetMD5(const char* value)
    {
        static_assert(N < k_repackInputCount, "eight inputs");
        return SetMD5ForInput(N, value);
    }
    Result SetTo(const char* value);
    Result SetSize(const char* value);
    Result SetOptions(const char* value);
    // The converter keywords' setters.
    template <class C>
    Result SetConverterTo(const char* value);

    Result SetPathAndChannelForInput(uint32_t input, uint32_t channel, const char* value);
    Result SetMD5ForInput(uint32_t input, const char* value);

    // --- fields ----------------------------------------------------------------------------

    const RepackChannels& GetChannels() const { return m_channel; }
    const RepackPaths& GetPaths() const { return m_path; }
    const RepackDigests& GetDigests() const { return m_md5; }
    const std::string& GetTo() const { return m_to; }
    const std::string& GetOptions() const { return m_options; }
    Converter* GetConverter() const { return m_converter.get(); }
    uint32_t GetSize() const { return m_size; }
    bool IsEstimate() const { return m_estimate; }

private:
    // The raw converter when none is set yet.
    Converter& EnsureConverter();
    struct Pending;
    // What Execute does once the converter's output is finished: drops an
    // unfinished output, logs the target's notes.
    Result Conclude(Pending& pending, Result result);

    // The output of the last Execute while its writer still has it.
    std::unique_ptr<Pending> m_pending;

    RepackChannels m_channel{};
    RepackPaths m_path;
    RepackDigests m_md5{};
    std::string m_to;
    std::string m_options;
    std::unique_ptr<Converter> m_converter;
    uint32_t m_size = k_unknownRepackSize;
    bool m_estimate = false;
    // A "size" text that gives no size (no digits, negative, beyond 32
    // bits): the size counts as unknown, Validate warns naming it, and
    // Execute does not compare the output with it.
    std::string m_refusedSize;
};
