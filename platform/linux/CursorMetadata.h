#pragma once

#include "common/Result.h"
#include "platform/linux/CursorOverlay.h"

#include <QPoint>

#include <spa/buffer/meta.h>

#include <cstddef>
#include <memory>

// What the cursor metadata of one buffer of a compositor's screen cast tells.
struct CursorMetadata {
    // Whether the cursor is over the picture at all.
    bool shown = false;
    // Where its hot spot is, in the picture's pixels.
    QPoint position;
    // A new shape, when the buffer carries one; the one before holds
    // otherwise. An image without pixels is an invisible cursor.
    std::shared_ptr<const CursorImage> shape;
};

// The largest cursor bitmap read, either side.
inline constexpr int kMaxCursorSide = 384;
// The room asked for a buffer's cursor metadata: the headers and the largest bitmap.
inline constexpr size_t kCursorMetadataBytes
    = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(kMaxCursorSide) * kMaxCursorSide * 4;

// Reads the `size` bytes of a buffer's SPA_META_Cursor at `data`, every
// offset and size checked against `size` before anything is read there. An
// error tells what is wrong with metadata that cannot be read: one that is
// cut short, points outside itself, places the cursor out of any picture's
// range, or has a bitmap larger than kMaxCursorSide or in a format without
// alpha. A pure function: any thread.
Result<CursorMetadata> readCursorMetadata(const void* data, size_t size);
