#pragma once

#include "platform/linux/x11/X11Connection.h"

#include <QRect>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <time.h>

// Keeps an area of the X screen moving 60 times a second from a client of
// its own: a texture of coloured blocks sliding sideways, which the encoder
// must code as motion everywhere in the area, the way a scrolled page or a
// played video is.
class ScreenMotion {
public:
    explicit ScreenMotion(QRect area) : m_area(area) {}
    ~ScreenMotion() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        m_quit = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    static constexpr int kFramesPerSecond = 60;
    static constexpr int kBlock = 48;
    static constexpr int kStepPixels = 6;
    static constexpr std::array<quint32, 6> kColours{0x2060a0, 0xe0e0e0, 0x303030, 0xc04020, 0x40a060, 0xf0c020};

    void run()
    {
        auto opened = X11Connection::open({});
        if (!opened.ok())
            return;
        const X11Connection connection = std::move(opened).value();
        xcb_connection_t* c = connection.get();
        std::array<xcb_gcontext_t, kColours.size()> gcs{};
        for (std::size_t i = 0; i < gcs.size(); ++i) {
            gcs[i] = xcb_generate_id(c);
            xcb_create_gc(c, gcs[i], connection.root(), XCB_GC_FOREGROUND, &kColours[i]);
        }
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        const qint64 startNs = qint64(start.tv_sec) * 1'000'000'000 + start.tv_nsec;
        for (qint64 frame = 0; !m_quit; ++frame) {
            std::array<std::vector<xcb_rectangle_t>, kColours.size()> blocks;
            const int shift = int(frame * kStepPixels % kBlock);
            for (int y = m_area.top(); y <= m_area.bottom(); y += kBlock) {
                for (int x = m_area.left() - shift; x <= m_area.right(); x += kBlock) {
                    const int column = (x + int(frame * kStepPixels) - m_area.left()) / kBlock;
                    const int row = (y - m_area.top()) / kBlock;
                    // A colour per block that moves with it.
                    const std::size_t colour = std::size_t(column * 7 + row * 3 + (column * row) % 5) % kColours.size();
                    const int left = std::max(x, m_area.left());
                    const int right = std::min(x + kBlock, m_area.right() + 1);
                    const int bottom = std::min(y + kBlock, m_area.bottom() + 1);
                    blocks[colour].push_back({qint16(left), qint16(y), quint16(right - left), quint16(bottom - y)});
                }
            }
            for (std::size_t i = 0; i < gcs.size(); ++i)
                xcb_poly_fill_rectangle(c, connection.root(), gcs[i], quint32(blocks[i].size()), blocks[i].data());
            // Wait for the server, so a slow one is not handed a backlog.
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            const qint64 next = startNs + (frame + 1) * 1'000'000'000 / kFramesPerSecond;
            const timespec wake{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        }
    }

    const QRect m_area;
    std::thread m_thread;
    std::atomic<bool> m_quit = false;
};
