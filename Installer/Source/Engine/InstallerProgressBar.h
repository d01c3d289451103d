// The progress model: one bar covers a whole install, divided into nested
// ranges. The install body gives each pass a range of the whole bar, each
// weighted pass gives each operation a sub-range in proportion to its
// duration weight (ProgressDivision), and an operation that knows its own
// progress reports fractions of its sub-range with SetProgress.
//
// A range {base, scale} maps a fraction f to the bar position
// base + f * scale; pushing (start, length) inside {B, S} gives
// {B + start * S, S * length}, so ranges compose by multiplication. All
// arithmetic is in 32-bit floating point.
//
// Posting rule: a position is posted to the progress sheet
// (PostProgressSheetUpdateBar) only when it exceeds the last posted one by
// at least 0.001; the posted value is 0.001 ahead, capped at 1.0, so the
// bar reaches its end when the position reaches 0.999. A position that goes
// back is never posted, and a sub-range's start is posted as soon as it is
// pushed (when it moves the bar).
//
// One global instance (InstallerProgressBar), driven by the thread that
// runs the pass; no lock. Popping the whole bar and dividing a division
// twice are programming errors (assertions).
#pragma once

#include <cstddef>
#include <vector>

struct ProgressRange {
    float base = 0.0f;
    float scale = 1.0f;
};

class InstallerProgressBar {
public:
    // Least gain in position that is posted, and how far ahead the posted
    // value is.
    static constexpr float k_postStep = 0.001f;

    // Reset.
    InstallerProgressBar();
    InstallerProgressBar(const InstallerProgressBar&) = delete;
    InstallerProgressBar& operator=(const InstallerProgressBar&) = delete;

    // Only the whole bar {0, 1} is left; nothing posted yet (0).
    void Reset();
    // Pushes the sub-range (start, length) of the innermost range, then
    // SetProgress(0).
    void PushRange(float start, float length);
    // Removes the innermost range; the whole bar stays (assertion).
    void PopRange();
    // Moves the bar to the fraction of the innermost range (see the posting
    // rule above).
    void SetProgress(float fraction);

    // The innermost range.
    ProgressRange GetCurrentRange() const { return m_stack.back(); }
    // Ranges on the stack; 1 when only the whole bar is there.
    size_t GetDepth() const { return m_stack.size(); }
    // The position last posted (before the 0.001 added for display).
    float GetLastPosted() const { return m_lastPosted; }

    // Pops ranges until depth are left (never below the whole bar).
    void PopToDepth(size_t depth);

private:
    std::vector<ProgressRange> m_stack;
    float m_lastPosted = 0.0f;
};

extern class InstallerProgressBar InstallerProgressBar;

// A scope that owns one pushed sub-range of the global bar: Divide pushes
// it, the end of the scope pops it, also when the scope is left early. It
// pops whatever was pushed on top of it and left behind as well, so the bar
// is back at the depth it had before Divide.
class ProgressDivision {
public:
    ProgressDivision() = default;
    ProgressDivision(float start, float length) { Divide(start, length); }
    ~ProgressDivision() { End(); }
    ProgressDivision(const ProgressDivision&) = delete;
    ProgressDivision& operator=(const ProgressDivision&) = delete;

    // Pushes (start, length) inside the innermost range; once per division
    // (assertion "!m_isDivided").
    void Divide(float start, float length);
    // Pops the range now (the scope's end then does nothing).
    void End();
    bool IsDivided() const { return m_isDivided; }

private:
    bool m_isDivided = false;
    // The bar's depth before Divide.
    size_t m_depth = 0;
};
