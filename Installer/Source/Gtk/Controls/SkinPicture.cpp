#include "Installer/Source/Gtk/Controls/SkinPicture.h"

#include <cstdio>
#include <utility>

#include "Shared/SkinHandling/SkinArchive.h"

PictureRef PictureRef::Adopt(GdkPixbuf* picture)
{
    PictureRef ref;
    ref.m_picture = picture;
    return ref;
}

PictureRef PictureRef::Share(GdkPixbuf* picture)
{
    PictureRef ref;
    ref.m_picture = picture != nullptr ? GDK_PIXBUF(g_object_ref(picture)) : nullptr;
    return ref;
}

PictureRef::PictureRef(const PictureRef& other)
    : m_picture(other.m_picture != nullptr ? GDK_PIXBUF(g_object_ref(other.m_picture)) : nullptr)
{
}

PictureRef::PictureRef(PictureRef&& other) noexcept : m_picture(std::exchange(other.m_picture, nullptr)) {}

PictureRef& PictureRef::operator=(const PictureRef& other)
{
    if (this != &other) {
        GdkPixbuf* keep = other.m_picture != nullptr ? GDK_PIXBUF(g_object_ref(other.m_picture)) : nullptr;
        Reset();
        m_picture = keep;
    }
    return *this;
}

PictureRef& PictureRef::operator=(PictureRef&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_picture = std::exchange(other.m_picture, nullptr);
    }
    return *this;
}

PictureRef::~PictureRef() { Reset(); }

void PictureRef::Reset()
{
    if (m_picture != nullptr)
        g_object_unref(std::exchange(m_picture, nullptr));
}

int32_t PictureRef::Width() const { return m_picture != nullptr ? gdk_pixbuf_get_width(m_picture) : 0; }

int32_t PictureRef::Height() const { return m_picture != nullptr ? gdk_pixbuf_get_height(m_picture) : 0; }

namespace {

uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The picture's size as its header gives it (PNG: the IHDR chunk; BMP: the
// information header, whose height is negative for top-down rows); false
// when the header is too short to tell.
bool HeaderSize(const uint8_t* data, size_t size, SkinImage::Format format, uint64_t* width, uint64_t* height)
{
    if (format == SkinImage::k_png) {
        if (size < 24)
            return false;
        *width = BigEndian32(data + 16);
        *height = BigEndian32(data + 20);
        return true;
    }
    if (size < 26)
        return false;
    const uint32_t headerSize = LittleEndian32(data + 14);
    if (headerSize == 12) { // the old core header: 16-bit sizes
        *width = uint32_t{data[18]} | (uint32_t{data[19]} << 8);
        *height = uint32_t{data[20]} | (uint32_t{data[21]} << 8);
        return true;
    }
    const int32_t w = static_cast<int32_t>(LittleEndian32(data + 18));
    const int32_t h = static_cast<int32_t>(LittleEndian32(data + 22));
    *width = w < 0 ? -static_cast<int64_t>(w) : w;
    *height = h < 0 ? -static_cast<int64_t>(h) : h;
    return true;
}

} // namespace

PictureRef PictureFromBytes(const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};
    // The decoder allocates the whole picture from the header's size before
    // it reads a row: a size no window could show is refused first.
    uint64_t width = 0;
    uint64_t height = 0;
    const SkinImage::Format kind = SkinImageFormat(data, size);
    if (kind != SkinImage::k_unknown && HeaderSize(data, size, kind, &width, &height) &&
        (width > k_maxPictureSide || height > k_maxPictureSide || width * height > k_maxPicturePixels)) {
        std::fprintf(stderr, "skin picture: %llu x %llu pixels is too large\n", static_cast<unsigned long long>(width),
                     static_cast<unsigned long long>(height));
        return {};
    }
    GdkPixbufLoader* loader = nullptr;
    GError* error = nullptr;
    // The kind comes from the first bytes, so that a BMP named ".png" still
    // decodes and nothing else is tried on bytes of an unknown kind.
    switch (SkinImageFormat(data, size)) {
    case SkinImage::k_png:
        loader = gdk_pixbuf_loader_new_with_type("png", &error);
        break;
    case SkinImage::k_bmp:
        loader = gdk_pixbuf_loader_new_with_type("bmp", &error);
        break;
    default:
        std::fprintf(stderr, "skin picture: neither PNG nor BMP (%zu bytes)\n", size);
        return {};
    }
    if (loader == nullptr) {
        std::fprintf(stderr, "skin picture: no decoder: %s\n", error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return {};
    }
    PictureRef picture;
    const bool written = gdk_pixbuf_loader_write(loader, data, size, &error) != FALSE;
    // Closing always, also after a failed write, ends the decoder's work.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
    if (written && closed)
        picture = PictureRef::Share(gdk_pixbuf_loader_get_pixbuf(loader));
    if (!picture)
        std::fprintf(stderr, "skin picture: cannot decode: %s\n", error != nullptr ? error->message : "no picture");
    g_clear_error(&error);
    g_object_unref(loader);
    return picture;
}

PictureRef SkinPictureNamed(const std::string& name, int32_t flag)
{
    SkinImage image;
    if (!SkinImageNamed(name.c_str(), flag, &image))
        return {};
    PictureRef picture = PictureFromBytes(image.bytes.data(), image.bytes.size());
    if (!picture)
        std::fprintf(stderr, "skin picture: %s is no picture\n", name.c_str());
    return picture;
}
