/*
 * Keeps the stack of nested progress ranges and turns a fraction of the innermost one into a
 * position of the whole bar. Pushes, pops and reports work on one global bar, and a report reaches
 * the progress sheet only after enough gain. ProgressDivision ties a pushed range to a scope by
 * noting the stack's depth and returning to it.
 */
#include "Installer/Source/Engine/InstallerProgressBar.h"

#include <algorithm>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "System/Assert.h"

class InstallerProgressBar InstallerProgressBar;

InstallerProgressBar::InstallerProgressBar() { Reset(); }

void InstallerProgressBar::Reset()
{
    m_stack.clear();
    m_lastPosted = 0.0f;
    m_stack.push_back(ProgressRange{0.0f, 1.0f});
}

void InstallerProgressBar::PushRange(float start, float length)
{
    TARVOLIN_ASSERT_TEXT(!m_stack.empty(), "!m_stack.empty()");
    const ProgressRange outer = m_stack.back();
    // Inside {0.2, 0.5}, pushing (0.5, 0.4) gives the base 0.2 + 0.5 * 0.5 = 0.45 and the scale
    // 0.5 * 0.4 = 0.2, so the new range covers 0.45 to 0.65 of the bar.
    m_stack.push_back(ProgressRange{outer.base + start * outer.scale, outer.scale * length});
    SetProgress(0.0f);
}

void InstallerProgressBar::PopRange()
{
    TARVOLIN_ASSERT_TEXT(m_stack.size() > 1, "!m_stack.empty()");
    m_stack.pop_back();
}

void InstallerProgressBar::PopToDepth(size_t depth)
{
    depth = std::max<size_t>(depth, 1);
    while (m_stack.size() > depth)
        m_stack.pop_back();
}

void InstallerProgressBar::SetProgress(float fraction)
{
    const ProgressRange& range = m_stack.back();
    const float position = fraction * range.scale + range.base;
    // A NaN position compares false and is never posted.
    if (position - m_lastPosted >= k_postStep) {
        PostProgressSheetUpdateBar(std::min(position + k_postStep, 1.0f), 0.0f, std::string());
        // Keeps the true position, not the posted one. After 0.5 is posted as 0.501, the next post
        // comes at about 0.501, not 0.502.
        m_lastPosted = position;
    }
}

void ProgressDivision::Divide(float start, float length)
{
    TARVOLIN_ASSERT_TEXT(!m_isDivided, "!m_isDivided");
    // Must be read before the push, because End pops back to this depth.
    m_depth = ::InstallerProgressBar.GetDepth();
    ::InstallerProgressBar.PushRange(start, length);
    m_isDivided = true;
}

void ProgressDivision::End()
{
    if (!m_isDivided)
        return;
    m_isDivided = false;
    ::InstallerProgressBar.PopToDepth(m_depth);
}
