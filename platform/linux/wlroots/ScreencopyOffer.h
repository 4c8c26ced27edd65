#pragma once

#include <QSize>
#include <QString>

#include <optional>

// A shared-memory buffer a wlroots compositor offers for one screen copy, as
// it describes it: four bytes a pixel, `stride` bytes a row. The numbers come
// from another process, so they are checked before anything is sized by them.
struct ScreencopyOffer {
    // Far beyond any display (8K is 7680 wide). A buffer within it stays
    // below 2^31 bytes, which wl_shm's pool size (int32) and int rows need.
    static constexpr quint32 kLargestSide = 16384;
    static constexpr quint32 kLargestStride = kLargestSide * 4;

    quint32 format = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint32 stride = 0;

    // Why the buffer cannot be used for a picture of `wanted` pixels (from
    // its top left), or nothing. Only a usable offer has a size and bytes.
    std::optional<QString> problem(QSize wanted) const;
    QSize size() const { return {int(width), int(height)}; }
    qsizetype bytes() const { return qsizetype(stride) * qsizetype(height); }

    bool operator==(const ScreencopyOffer&) const = default;
};
