// Skin pictures for the GTK controls: the skin archive's PNG and BMP
// resources decoded by GdkPixbuf, held by a counted reference.
//
// Main thread only, like every control of this folder.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One counted reference to a picture (or none). Copies take a reference of
// their own; the last holder's release frees the picture.
class PictureRef {
public:
    PictureRef() = default;
    // Takes over a reference the caller owns (a new picture).
    static PictureRef Adopt(GdkPixbuf* picture);
    // Takes a reference of its own.
    static PictureRef Share(GdkPixbuf* picture);

    PictureRef(const PictureRef& other);
    PictureRef(PictureRef&& other) noexcept;
    PictureRef& operator=(const PictureRef& other);
    PictureRef& operator=(PictureRef&& other) noexcept;
    ~PictureRef();

    GdkPixbuf* Get() const { return m_picture; }
    explicit operator bool() const { return m_picture != nullptr; }
    bool operator==(const PictureRef& other) const { return m_picture == other.m_picture; }
    void Reset();

    // The size in pixels (points: the front end draws at scale 1); 0 for none.
    int32_t Width() const;
    int32_t Height() const;

private:
    GdkPixbuf* m_picture = nullptr;
};

// The largest picture decoded: 16384 pixels a side, 16777216 pixels in all
// (a full-screen background is far below both).
inline constexpr uint64_t k_maxPictureSide = 16384;
inline constexpr uint64_t k_maxPicturePixels = 16777216;

// Decodes a PNG or BMP picture held in memory; none when the bytes are no
// picture GdkPixbuf can read or the header's size passes the limits above
// (the reason goes to standard error).
PictureRef PictureFromBytes(const uint8_t* data, size_t size);

// The skin picture of that resource name for the current skin locale (the
// image class's "imageNamed:fromKVR:"): looked up in the process-wide skin
// archive with its locale fallbacks and decoded. A missing resource logs
// "FAILED TO LOAD:NSImage imageNamed:<name> fromKVR:<flag>" and gives none;
// the flag has no other effect.
PictureRef SkinPictureNamed(const std::string& name, int32_t flag = 1);
