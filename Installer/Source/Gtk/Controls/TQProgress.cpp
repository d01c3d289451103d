/*
 * Paints a progress bar by splitting two pictures at one column that FullWidth works out from the
 * position, the range, the margins or the step table. The setters store their values and end in
 * DrawBar, which queues a redraw or, while the widget cannot be drawn, leaves m_dirty set for
 * OnMap to act on. GTK then calls OnDraw, and Draw computes the split afresh, so no setter needs
 * to follow another in a fixed order.
 */
#include "Installer/Source/Gtk/Controls/TQProgress.h"

#include <cmath>
#include <utility>

namespace {

constexpr const char* k_selfKey = "tarvolin-tqprogress";

// Draws the picture's columns [from, from + width) of its full height into
// the view's rectangle {at, 0, destWidth, destHeight}, source over, opacity 1.
void DrawPart(cairo_t* cr, GdkPixbuf* picture, double from, double width, double at, double destWidth,
              double destHeight)
{
    const int32_t height = gdk_pixbuf_get_height(picture);
    // An empty part is normal, as at position 0, and leaving here also keeps the divisions below
    // from a zero divisor.
    if (width <= 0 || destWidth <= 0 || destHeight <= 0 || height <= 0)
        return;
    cairo_save(cr);
    cairo_rectangle(cr, at, 0, destWidth, destHeight);
    cairo_clip(cr);
    // The origin moves before scaling, so `at` stays in view units while `from` counts in picture
    // columns: with from 60 and at 60, column 60 lands on x 60.
    cairo_translate(cr, at, 0);
    cairo_scale(cr, destWidth / width, destHeight / height);
    gdk_cairo_set_source_pixbuf(cr, picture, -from, 0);
    // The edges of a stretched picture keep their colour instead of fading
    // into the transparency around it.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    cairo_restore(cr);
}

} // namespace

TQProgress::TQProgress(int32_t width, int32_t height)
{
    m_widget = gtk_drawing_area_new();
    // Turns the floating reference into one this object owns, so m_widget stays valid even if a
    // container drops the widget first.
    g_object_ref_sink(m_widget);
    if (width > 0 || height > 0)
        gtk_widget_set_size_request(m_widget, width > 0 ? width : -1, height > 0 ? height : -1);
    g_object_set_data(G_OBJECT(m_widget), k_selfKey, this);
    g_signal_connect(m_widget, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(m_widget, "map", G_CALLBACK(OnMap), this);
}

TQProgress::~TQProgress()
{
    // Another holder may keep the widget alive after this, so its handlers and stored pointer must
    // stop referring to this object first.
    g_signal_handlers_disconnect_by_data(m_widget, this);
    g_object_set_data(G_OBJECT(m_widget), k_selfKey, nullptr);
    gtk_widget_destroy(m_widget);
    g_object_unref(m_widget);
}

TQProgress* TQProgress::FromWidget(GtkWidget* widget)
{
    return widget != nullptr ? static_cast<TQProgress*>(g_object_get_data(G_OBJECT(widget), k_selfKey)) : nullptr;
}

void TQProgress::SetRange(double min, double max)
{
    m_min = min;
    m_max = max;
    DrawBar();
}

void TQProgress::SetProgress(double value)
{
    m_lastpos = m_pos;
    m_pos = value;
    DrawBar();
}

void TQProgress::SetSpace(float left, float right)
{
    m_leftspace = left;
    m_rightspace = right;
    DrawBar();
}

void TQProgress::SetSpaceTopBottom(float top, float bottom)
{
    m_topspace = top;
    m_bottomspace = bottom;
    DrawBar();
}

void TQProgress::SetProgressImage(PictureRef full, PictureRef empty)
{
    m_barFull = std::move(full);
    m_barEmpty = std::move(empty);
    DrawBar();
}

bool TQProgress::SetProgressImageNamed(const std::string& full, const std::string& empty)
{
    PictureRef fullPicture = SkinPictureNamed(full);
    // Read before the move below, which leaves fullPicture empty.
    const bool found = static_cast<bool>(fullPicture);
    SetProgressImage(std::move(fullPicture), SkinPictureNamed(empty));
    return found;
}

void TQProgress::DrawBar()
{
    if (!gtk_widget_is_drawable(m_widget)) {
        m_dirty = true;
        return;
    }
    gtk_widget_queue_draw(m_widget);
    m_dirty = false;
}

void TQProgress::SetSteps(std::vector<int32_t> steps)
{
    m_steps = std::move(steps);
    DrawBar();
}

void TQProgress::ResetSteps()
{
    m_steps.clear();
    DrawBar();
}

int32_t TQProgress::FullWidth() const
{
    if (!m_barFull)
        return 0;
    const double width = m_barFull.Width();
    const double range = m_max - m_min;
    double x = 0;
    if (!m_steps.empty()) {
        if (m_pos != m_min) {
            // Five steps over 0 to 100: position 50 gives 2, and 99 gives 3.96, cut to entry 3;
            // the last entry needs the maximum. At the minimum the table is not consulted and x
            // stays 0.
            const double at = (m_pos - m_min) * static_cast<double>(m_steps.size() - 1) / range;
            // A position outside the range (or an empty range) takes the
            // nearest entry instead of reading past the table.
            size_t index = 0;
            if (std::isfinite(at) && at > 0)
                index = at >= static_cast<double>(m_steps.size() - 1) ? m_steps.size() - 1 : static_cast<size_t>(at);
            x = m_steps[index];
        }
    } else {
        // Width 200 with margins of 10 at position 50 of 100 gives 90, and the left margin added
        // below makes it 100.
        x = (width - m_leftspace - m_rightspace) * (m_pos - m_min) / range;
        if (!std::isfinite(x))
            x = 0;
    }
    x = std::trunc(x + m_leftspace);
    // The bar stays inside its picture whatever the position.
    if (!(x > 0))
        return 0;
    if (x > width)
        return static_cast<int32_t>(width);
    return static_cast<int32_t>(x);
}

void TQProgress::Draw(cairo_t* cr, int32_t width, int32_t height) const
{
    if (!m_barFull)
        return;
    const int32_t pictureWidth = m_barFull.Width();
    const int32_t x = FullWidth();
    DrawPart(cr, m_barFull.Get(), 0, x, 0, x, height);
    // The empty part's remaining columns stretch to the view's right edge; a view no wider than x
    // gets none.
    if (m_barEmpty)
        DrawPart(cr, m_barEmpty.Get(), x, pictureWidth - x, x, width - x, height);
}

gboolean TQProgress::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self)
{
    static_cast<TQProgress*>(self)->Draw(cr, gtk_widget_get_allocated_width(widget),
                                         gtk_widget_get_allocated_height(widget));
    // FALSE lets further draw handlers run.
    return FALSE;
}

void TQProgress::OnMap(GtkWidget*, gpointer self)
{
    auto* bar = static_cast<TQProgress*>(self);
    if (bar->m_dirty) {
        gtk_widget_queue_draw(bar->m_widget);
        bar->m_dirty = false;
    }
}
