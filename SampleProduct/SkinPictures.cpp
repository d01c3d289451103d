/*
 * Draws simple shaded shapes in memory and encodes them as PNG bytes. DrawSkinPicture checks the
 * text fields, paints one or two rounded rectangles on a Canvas and asks it for the finished file.
 * Colours stay in floating point, with channels from 0 to 255 and alpha from 0 to 1, until the
 * encoder rounds them once. Shapes are painted back to front, so the order of the calls decides
 * what stays visible.
 */
#include "SkinPictures.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int32_t k_largestSide = 4096;

// Alpha is kept apart from the channels, which are not premultiplied by it.
struct Colour {
    double r = 0, g = 0, b = 0, a = 1;
};

// Accepts exactly '#' and six hex digits: "#FF8000" gives 255, 128, 0 with full alpha. On failure
// the colour is left as it was.
bool ParseColour(const std::string& text, Colour* colour)
{
    if (text.size() != 7 || text[0] != '#')
        return false;
    // Checked digit by digit because strtoul alone would also take a sign, blanks or a "0x"
    // prefix.
    for (size_t i = 1; i < text.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    const unsigned long value = std::strtoul(text.c_str() + 1, nullptr, 16);
    colour->r = double((value >> 16) & 0xFF);
    colour->g = double((value >> 8) & 0xFF);
    colour->b = double(value & 0xFF);
    colour->a = 1;
    return true;
}

bool ParseSide(const std::string& text, int32_t* side)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Rejects text without a number, trailing characters as in "12px", and sides outside 1 to
    // 4096. A number too big for long is clamped by strtol and so fails the upper limit too.
    if (end == text.c_str() || *end != '\0' || value < 1 || value > k_largestSide)
        return false;
    *side = int32_t(value);
    return true;
}

// Linear from a at t = 0 to b at t = 1; a channel going from 100 to 200 is 125 at t = 0.25. t is
// not clamped.
Colour Mix(const Colour& a, const Colour& b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Mixes towards white but keeps the alpha of c: a channel of 100 lightened by 0.25 becomes 138.75.
Colour Lighter(const Colour& c, double amount) { return Mix(c, {255, 255, 255, c.a}, amount); }
Colour Darker(const Colour& c, double amount) { return Mix(c, {0, 0, 0, c.a}, amount); }

// Pixels are stored row by row, so (x, y) is at y * width + x.
class Canvas {
public:
    Canvas(int32_t width, int32_t height)
        : m_width(width), m_height(height), m_pixels(size_t(width) * height, Colour{0, 0, 0, 0})
    {
    }

    // Paints the colour over a pixel with that coverage (0 to 1).
    void Blend(int32_t x, int32_t y, const Colour& colour, double coverage)
    {
        // There is no bounds check: x and y must lie on the canvas, as they do in the loops of
        // RoundedRectangle.
        Colour& pixel = m_pixels[size_t(y) * m_width + x];
        const double alpha = colour.a * coverage;
        const double kept = pixel.a * (1 - alpha);
        const double total = alpha + kept;
        // Nothing painted on a fully transparent pixel would otherwise divide by zero.
        if (total <= 0)
            return;
        // Dividing by the total alpha undoes the weighting. Half coverage of an opaque colour on
        // an empty pixel keeps the full colour with alpha 0.5; on an opaque pixel, 100 over 200
        // gives 150.
        pixel.r = (colour.r * alpha + pixel.r * kept) / total;
        pixel.g = (colour.g * alpha + pixel.g * kept) / total;
        pixel.b = (colour.b * alpha + pixel.b * kept) / total;
        pixel.a = total;
    }

    // A rectangle with round corners, its colour given per row (shading),
    // its edges smoothed by 4 x 4 samples per pixel.
    template <class RowColour>
    void RoundedRectangle(double left, double top, double right, double bottom, double radius, RowColour rowColour)
    {
        for (int32_t y = 0; y < m_height; ++y)
            for (int32_t x = 0; x < m_width; ++x) {
                int inside = 0;
                // The samples lie at 0.125, 0.375, 0.625 and 0.875 of the pixel in both
                // directions; 8 of 16 inside means a coverage of 0.5.
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx)
                        inside += Inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4, left, top, right, bottom, radius);
                // The row's shade is taken at the pixel's middle: in a shape 10 high from the top
                // edge, row 0 gets 0.05 and row 9 gets 0.95. The lower bound of 1 keeps a flat
                // shape from dividing by zero.
                if (inside != 0)
                    Blend(x, y, rowColour((y + 0.5 - top) / std::max(1.0, bottom - top)), inside / 16.0);
            }
    }

    std::vector<uint8_t> Png() const
    {
        std::vector<uint8_t> raw;
        // Each row takes one filter byte and four bytes a pixel.
        raw.reserve(size_t(m_height) * (1 + 4 * size_t(m_width)));
        for (int32_t y = 0; y < m_height; ++y) {
            raw.push_back(0); // no filter
            for (int32_t x = 0; x < m_width; ++x) {
                const Colour& c = m_pixels[size_t(y) * m_width + x];
                for (const double channel : {c.r, c.g, c.b})
                    raw.push_back(uint8_t(std::lround(std::clamp(channel, 0.0, 255.0))));
                raw.push_back(uint8_t(std::lround(std::clamp(c.a, 0.0, 1.0) * 255)));
            }
        }
        // compressBound gives the largest size the result can need; compress2 then replaces
        // packedSize with the size really used, to which the buffer is cut.
        uLongf packedSize = compressBound(uLong(raw.size()));
        std::vector<uint8_t> packed(packedSize);
        compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9);
        packed.resize(packedSize);

        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<uint8_t> header;
        PutBig(&header, uint32_t(m_width));
        PutBig(&header, uint32_t(m_height));
        header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter kinds, no interlace
        Chunk(&png, "IHDR", header);
        Chunk(&png, "IDAT", packed);
        Chunk(&png, "IEND", {});
        return png;
    }

private:
    static int Inside(double x, double y, double left, double top, double right, double bottom, double radius)
    {
        if (x < left || x > right || y < top || y > bottom)
            return 0;
        // The nearest point of the rectangle shrunk by the radius. Along straight edges the
        // distance to it stays within the radius, so only corners are cut: with radius 6 at the
        // origin, (2, 2) is inside (32 <= 36) and (1, 1) is not (50 > 36).
        const double cx = std::clamp(x, left + radius, right - radius);
        const double cy = std::clamp(y, top + radius, bottom - radius);
        const double dx = x - cx, dy = y - cy;
        return dx * dx + dy * dy <= radius * radius ? 1 : 0;
    }

    static void PutBig(std::vector<uint8_t>* out, uint32_t value)
    {
        // PNG stores its numbers with the highest byte first: 258 becomes 0, 0, 1, 2.
        for (int shift = 24; shift >= 0; shift -= 8)
            out->push_back(uint8_t(value >> shift));
    }

    static void Chunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data)
    {
        PutBig(png, uint32_t(data.size()));
        // Taken after the length, since the checksum covers the type and the data but not the
        // length field.
        const size_t start = png->size();
        png->insert(png->end(), type, type + 4);
        png->insert(png->end(), data.begin(), data.end());
        PutBig(png, uint32_t(crc32(0, png->data() + start, uInt(png->size() - start))));
    }

    int32_t m_width;
    int32_t m_height;
    std::vector<Colour> m_pixels; // fully transparent at first
};

} // namespace

// Only a success writes png and only a failure writes why.
bool DrawSkinPicture(const std::vector<std::string>& fields, std::vector<uint8_t>* png, std::string* why)
{
    int32_t width = 0, height = 0;
    Colour first, second;
    if (fields.size() != 5 || !ParseSide(fields[1], &width) || !ParseSide(fields[2], &height) ||
        !ParseColour(fields[3], &first) || !ParseColour(fields[4], &second)) {
        *why = "a picture needs: <kind> <width> <height> <#rrggbb> <#rrggbb>";
        return false;
    }
    Canvas canvas(width, height);
    const double w = width, h = height;
    if (fields[0] == "gradient") {
        canvas.RoundedRectangle(0, 0, w, h, 0, [&](double t) { return Mix(first, second, t); });
    } else if (fields[0] == "bar") {
        // The frame with round ends, then the fill between the bar's
        // margins (the progress sheet's 13 points a side), 3 points inside
        // the frame's top and bottom edges.
        canvas.RoundedRectangle(0, 0, w, h, h / 2, [&](double t) { return Mix(Lighter(first, 0.25), Darker(first, 0.2), t); });
        // A bar of 100 by 20 has its fill from 13 to 87 across and 3 to 17 down, with corners of
        // radius 4.
        canvas.RoundedRectangle(std::min(13.0, w / 2), 3, std::max(w / 2, w - 13), h - 3, std::min(4.0, h / 2 - 3),
                                [&](double t) {
                                    // Each half stretches its part of t to 0 to 1; both meet in
                                    // the plain fill colour at t = 0.5, so no seam shows.
                                    return t < 0.5 ? Mix(Lighter(second, 0.35), second, t * 2)
                                                   : Mix(second, Darker(second, 0.15), t * 2 - 1);
                                });
    } else if (fields[0] == "button") {
        // The whole shape is painted in the edge colour first, and the face, inset by one point,
        // then covers all but the rim. Its radius is one smaller, which keeps the rim even around
        // the corners.
        canvas.RoundedRectangle(0, 0, w, h, std::min(6.0, h / 2), [&](double) { return second; });
        canvas.RoundedRectangle(1, 1, w - 1, h - 1, std::min(5.0, h / 2 - 1),
                                [&](double t) { return Mix(Lighter(first, 0.45), first, t); });
    } else {
        *why = "unknown picture kind " + fields[0];
        return false;
    }
    *png = canvas.Png();
    return true;
}
