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

PictureRef PictureFromBytes(const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};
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
