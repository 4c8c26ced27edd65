#pragma once

#include <QPoint>
#include <QtGlobal>

#include <vector>

// A cursor picture: premultiplied ARGB pixels (0xAARRGGBB, each colour at
// most its alpha), row by row, as the X server gives them and as a
// compositor's cursor metadata is read into, and the hot spot that sits at
// the pointer position.
struct CursorImage {
    int width = 0;
    int height = 0;
    QPoint hotSpot;
    std::vector<quint32> pixels;
};

// A 32-bit BGRx picture in memory that the cursor is drawn onto.
struct BgrxPicture {
    quint8* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Blends the cursor onto the picture with its hot spot at `pointer` (in
// picture coordinates). Parts outside the picture are left out, so a
// pointer at or beyond an edge is safe. Does nothing for a cursor whose
// pixel count does not match its size.
void drawCursor(const BgrxPicture& picture, const CursorImage& cursor, QPoint pointer);
