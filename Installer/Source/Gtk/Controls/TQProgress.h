// The skinned progress bar: two pictures of the same size, the full bar and
// the empty bar, drawn side by side. The full picture's part from its left
// edge to the position's offset is drawn, then the empty picture's part from
// there to its right edge. The scale is the picture's width (the view is
// expected to be as wide as its pictures); the height is stretched to the
// view. Margins inside the picture leave room for its frame: the bar moves
// from the left margin to the picture's width less the right margin.
//
// A step table, when set, gives the offset for each of its entries instead
// of the linear scale (the bar's artwork may have uneven segments).
//
// The object owns its widget (a drawing area): place Widget() in a
// container; deleting the object destroys the widget. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

#include "Installer/Source/Gtk/Controls/SkinPicture.h"

class TQProgress {
public:
    // The view with that size request (0: none); range 0 to 100, position 0,
    // no margins, no pictures, no step table.
    explicit TQProgress(int32_t width = 0, int32_t height = 0);
    ~TQProgress();
    TQProgress(const TQProgress&) = delete;
    TQProgress& operator=(const TQProgress&) = delete;

    GtkWidget* Widget() const { return m_widget; }
    // The bar whose widget this is; null for another widget.
    static TQProgress* FromWidget(GtkWidget* widget);

    void SetRange(double min, double max);
    // The same as SetProgress.
    void SetDoubleValue(double value) { SetProgress(value); }
    // Keeps the former position (LastPosition) and redraws.
    void SetProgress(double value);
    void SetSpace(float left, float right);
    void SetSpaceTopBottom(float top, float bottom);
    // Replaces both pictures (either may be none) and redraws.
    void SetProgressImage(PictureRef full, PictureRef empty);
    // The two pictures from the skin (SkinPictureNamed); false when the full
    // one is missing (the bar then draws nothing).
    bool SetProgressImageNamed(const std::string& full, const std::string& empty);

    double MinValue() const { return m_min; }
    double MaxValue() const { return m_max; }
    double DoubleValue() const { return m_pos; }
    double LastPosition() const { return m_lastpos; }
    float LeftSpace() const { return m_leftspace; }
    float RightSpace() const { return m_rightspace; }
    float TopSpace() const { return m_topspace; }
    float BottomSpace() const { return m_bottomspace; }
    const PictureRef& FullImage() const { return m_barFull; }
    const PictureRef& EmptyImage() const { return m_barEmpty; }

    // Asks for a redraw; while the view is hidden it only remembers that one
    // is due (IsDirty), and the redraw comes when it is shown.
    void DrawBar();
    bool IsDirty() const { return m_dirty; }

    // Pixel offsets for the positions from min to max in equal parts (the
    // table is copied); an empty table is the linear scale again.
    void SetSteps(std::vector<int32_t> steps);
    void ResetSteps();
    const std::vector<int32_t>& Steps() const { return m_steps; }

    // Where the full picture ends, in points from the view's left edge
    // (left margin included, truncated to a whole number, kept inside the
    // picture); 0 without a full picture.
    int32_t FullWidth() const;

    // Draws the bar into a view of that size (what the widget's draw
    // handler does).
    void Draw(cairo_t* cr, int32_t width, int32_t height) const;

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static void OnMap(GtkWidget* widget, gpointer self);

    GtkWidget* m_widget = nullptr;
    PictureRef m_barFull;
    PictureRef m_barEmpty;
    double m_min = 0;
    double m_max = 100;
    double m_pos = 0;
    float m_leftspace = 0;
    float m_rightspace = 0;
    float m_topspace = 0;
    float m_bottomspace = 0;
    bool m_dirty = false;
    double m_lastpos = 0;
    std::vector<int32_t> m_steps;
};
