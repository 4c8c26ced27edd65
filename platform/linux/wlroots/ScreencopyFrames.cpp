/*
 * Runs a capture loop on its own thread: open() connects and finds the output, then
 * copyUntilStopped() repeats copyOnce(), which requests a frame, waits for its offer, has it
 * copied into shared memory and passes it to deliver() for conversion. Completions, pictures and
 * failures return to the main thread as queued calls through report(). The threads share the
 * atomic m_stopping and the eventfd m_wake; stop() sets the one and writes the other before it
 * joins. m_stopped belongs to the main thread alone and drops calls still queued after a stop.
 */
#include "platform/linux/wlroots/ScreencopyFrames.h"

#include "platform/linux/ConvertBgrxRows.h"
#include "platform/linux/wlroots/ScreencopyOffer.h"
#include "platform/linux/wlroots/WaylandClient.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <QMetaObject>
#include <QPointer>

#include <wayland-client.h>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

namespace {

// The highest version asked for. bind() lowers it to what the compositor has, so copyOnce() checks
// the frame's version before it counts on buffer_done.
constexpr quint32 kScreencopyVersion = 3;

QString outputGoneText()
{
    return QStringLiteral("The captured display is no longer available.");
}

// One wl_shm buffer the compositor copies into, reused while its
// description stays the same.
struct ShmBuffer {
    ScreencopyOffer offer;
    // MAP_FAILED and not null marks a missing mapping, as mmap() itself does; the destructor tests
    // for it, so a half-made buffer can be dropped at any step of make().
    void* pixels = MAP_FAILED;
    size_t bytes = 0;
    wl_buffer* buffer = nullptr;

    // Fits an int for an offer that passed problem(), which caps the stride at 65536.
    int stride() const { return int(offer.stride); }

    ShmBuffer() = default;
    // The object owns a mapping and a wl_buffer, and a copy would release both twice.
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;
    ~ShmBuffer()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (pixels != MAP_FAILED)
            munmap(pixels, bytes);
    }

    // The offer must be one without a problem (ScreencopyOffer::problem).
    static std::unique_ptr<ShmBuffer> make(wl_shm* shm, const ScreencopyOffer& offer)
    {
        auto made = std::make_unique<ShmBuffer>();
        made->offer = offer;
        // A 1920 by 1080 offer with a stride of 7680 takes 8,294,400 bytes. The largest one
        // allowed, 65536 times 16384, is 2^30, which still fits the pool's int32 size.
        made->bytes = size_t(offer.bytes());
        // The descriptor closes when make() returns. The mapping keeps the memory alive here, and
        // libwayland duplicates the descriptor for the request that carries it.
        const UniqueFd memory(memfd_create("tessal-screencopy", MFD_CLOEXEC));
        // A new memfd is empty, and touching a mapping beyond its end raises SIGBUS, so it gets
        // its full size first.
        if (!memory || ftruncate(memory.get(), off_t(made->bytes)) != 0)
            return nullptr;
        // Shared, because the compositor writes through its own mapping of the same memory and
        // those writes must show up here.
        made->pixels = mmap(nullptr, made->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
        if (made->pixels == MAP_FAILED)
            return nullptr;
        wl_shm_pool* pool = wl_shm_create_pool(shm, memory.get(), int32_t(made->bytes));
        made->buffer = wl_shm_pool_create_buffer(pool, 0, int(offer.width), int(offer.height), int(offer.stride),
                                                 offer.format);
        // The wl_buffer keeps the pool's memory in use on the compositor's side, so the pool
        // object is not needed any longer.
        wl_shm_pool_destroy(pool);
        return made;
    }
};

// What the compositor said about one copy.
struct CopyState {
    std::optional<ScreencopyOffer> offer;
    bool otherFormatOffered = false;
    bool offersDone = false;
    bool yInverted = false;
    bool ready = false;
    bool failed = false;
    // An inverted range stands for no damage: damaged() stays false until a damage event narrows
    // it.
    int damageTop = INT_MAX;
    int damageBottom = INT_MIN;

    bool damaged() const { return damageBottom > damageTop; }
};

} // namespace

// The copying thread's connection and the copy under way. The compositor
// copies the whole output every time, into the one of two buffers that does
// not hold the latest picture, so that a plain copy can be compared with it.
class ScreencopyFrames::Copier {
public:
    explicit Copier(ScreencopyFrames& owner) : m_owner(owner) {}
    // These proxies belong to m_client's display, so they go in this body, before the member
    // m_client is destroyed and disconnects. m_output is left alone because the client owns it.
    ~Copier()
    {
        if (m_frame)
            zwlr_screencopy_frame_v1_destroy(m_frame);
        if (m_probe)
            wl_callback_destroy(m_probe);
        for (std::unique_ptr<ShmBuffer>& buffer : m_buffers)
            buffer.reset();
        if (m_shm)
            wl_shm_destroy(m_shm);
        if (m_manager)
            zwlr_screencopy_manager_v1_destroy(m_manager);
    }

    // On an error the parts already bound stay in the members, and the destructor releases them.
    Result<void> open();
    // Copies until stopped; the text says why it ended otherwise.
    std::optional<QString> copyUntilStopped();

private:
    // A failure ends the copying. No failure and no answer means that the damage deadline passed
    // or a stop came in.
    struct Copied {
        std::optional<QString> failure;
        bool answered = false;
    };

    Copied copyOnce(bool withDamage);
    std::optional<QString> waitFor(const std::function<bool()>& condition,
                                   std::chrono::steady_clock::time_point lookAgain = std::chrono::steady_clock::time_point::max());
    std::optional<QString> copyInto(bool withDamage);
    void deliver(bool withDamage);

    ScreencopyFrames& m_owner;
    std::unique_ptr<WaylandClient> m_client;
    zwlr_screencopy_manager_v1* m_manager = nullptr;
    wl_shm* m_shm = nullptr;
    // Borrowed from m_client, which destroys it when the output is removed; the removal handler
    // then clears it.
    wl_output* m_output = nullptr;
    quint32 m_outputGlobal = 0;
    bool m_outputGone = false;
    zwlr_screencopy_frame_v1* m_frame = nullptr;
    // The frame's listener writes here by address, so it is reset only while no frame exists.
    CopyState m_state;
    std::array<std::unique_ptr<ShmBuffer>, 2> m_buffers;
    // The buffer with the latest picture, and the one copied into now.
    int m_latest = -1;
    // Moves to m_latest only in deliver(), so an abandoned copy never counts as the latest
    // picture.
    int m_target = 0;
    // The last picture made, from which a partial conversion starts; null has the next one
    // converted whole.
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    bool m_lastPictureLost = false;
    wl_callback* m_probe = nullptr;
    bool m_probeAnswered = false;
};

Result<void> ScreencopyFrames::Copier::open()
{
    // A stop wakes the connection's waits: a compositor that does not answer must not hold it.
    auto client = WaylandClient::connect(m_owner.m_wake.get());
    if (!client.ok())
        return client.error();
    m_client = std::move(client).value();
    m_manager = static_cast<zwlr_screencopy_manager_v1*>(
        m_client->bind(zwlr_screencopy_manager_v1_interface, kScreencopyVersion));
    m_shm = static_cast<wl_shm*>(m_client->bind(wl_shm_interface, 1));
    if (!m_manager || !m_shm)
        return TessalError{QStringLiteral("The compositor does not offer screen copying.")};
    for (const WaylandOutput& output : m_client->outputs()) {
        if (output.name == m_owner.m_output)
            m_outputGlobal = output.global;
    }
    m_output = m_outputGlobal ? m_client->outputHandle(m_outputGlobal) : nullptr;
    if (!m_output)
        return TessalError{outputGoneText()};
    // Called from inside a dispatch on this thread, after the client has destroyed the wl_output,
    // so the pointer must not be used again. The waits see m_outputGone and end with its text.
    m_client->setOutputRemovedHandler([this](quint32 global) {
        if (global == m_outputGlobal) {
            m_outputGone = true;
            m_output = nullptr;
        }
    });
    return {};
}

std::optional<QString> ScreencopyFrames::Copier::copyUntilStopped()
{
    bool withDamage = false;
    // Already due, so the first copy is asked for at once.
    auto due = std::chrono::steady_clock::now();
    while (!m_owner.m_stopping) {
        // The rate: the next copy is not asked for before its time.
        if (auto failure = waitFor([&due] { return std::chrono::steady_clock::now() >= due; }, due))
            return failure;
        // waitFor() also returns without a failure when a stop ends it, so the flag is looked at
        // again before a new frame is requested.
        if (m_owner.m_stopping)
            break;
        // Counted from this copy's start and not from the previous due time, so a slow copy causes
        // no burst afterwards: at 60 a second, one that takes 250 ms is followed by one copy at
        // once, and the next is due 16.7 ms after that.
        due = std::chrono::steady_clock::now() + m_owner.m_interval;
        const Copied copied = copyOnce(withDamage);
        if (copied.failure)
            return copied.failure;
        // A copy that waits for a change has a deadline: a change made just
        // before it was asked for is told only with the compositor's next
        // frame, which a still screen never makes, so a plain copy looks. A
        // picture that could not be handed on is not waited for either.
        withDamage = copied.answered && !m_lastPictureLost;
    }
    return std::nullopt;
}

ScreencopyFrames::Copier::Copied ScreencopyFrames::Copier::copyOnce(bool withDamage)
{
    // Static because libwayland keeps the pointer to the listener and does not copy the table.
    static const zwlr_screencopy_frame_v1_listener listener = {
        .buffer = [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                     uint32_t stride) {
            auto& state = *static_cast<CopyState*>(data);
            // Little-endian XRGB and ARGB: B, G, R, x in memory, what the converter reads.
            if (format != WL_SHM_FORMAT_XRGB8888 && format != WL_SHM_FORMAT_ARGB8888) {
                // Remembered only for the error text: copyInto() can then tell an unreadable
                // format from no offer at all.
                state.otherFormatOffered = true;
                return;
            }
            // The first readable offer wins, and later ones are ignored.
            if (!state.offer)
                state.offer = ScreencopyOffer{format, width, height, stride};
        },
        .flags = [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
            static_cast<CopyState*>(data)->yInverted = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
        },
        .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
            static_cast<CopyState*>(data)->ready = true;
        },
        .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<CopyState*>(data)->failed = true; },
        .damage = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t y, uint32_t, uint32_t height) {
            auto& state = *static_cast<CopyState*>(data);
            // Several damage events merge into one band of rows: rows 100 to 120 and 400 to 410
            // become 100 to 410. The columns are ignored, since conversion works on whole rows.
            // The cap keeps the unsigned values within an int, and deliver() cuts the band to the
            // picture.
            state.damageTop = std::min(state.damageTop, int(std::min<uint32_t>(y, INT_MAX / 2)));
            state.damageBottom = std::max(state.damageBottom, int(std::min<uint32_t>(y + height, INT_MAX / 2)));
        },
        .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
        .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<CopyState*>(data)->offersDone = true; },
    };
    if (!m_output)
        return {outputGoneText()};
    m_state = CopyState{};
    m_frame = zwlr_screencopy_manager_v1_capture_output(m_manager, m_owner.m_showsCursor ? 1 : 0, m_output);
    zwlr_screencopy_frame_v1_add_listener(m_frame, &listener, &m_state);
    // A frame older than buffer_done never marks the end of its offers, so there the first
    // readable offer ends the wait.
    const bool listsOffers
        = zwlr_screencopy_frame_v1_get_version(m_frame) >= ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION;
    Copied copied;
    // The offers first (all of them, where the compositor says when that is), then the copy.
    copied.failure = waitFor([&] { return m_state.failed || (listsOffers ? m_state.offersDone : m_state.offer.has_value()); });
    // A stop ends the wait above without a failure too, perhaps before any offer. copyInto() then
    // returns a text, which report() drops because m_stopped is already set.
    if (!copied.failure && !m_state.failed)
        copied.failure = copyInto(withDamage);
    if (!copied.failure && !m_state.failed) {
        // A plain copy has no deadline of its own; a silent compositor is still caught by the
        // probe in waitFor().
        const auto deadline = withDamage ? std::chrono::steady_clock::now() + kDamageDeadline
                                         : std::chrono::steady_clock::time_point::max();
        copied.failure = waitFor(
            [&] { return m_state.ready || m_state.failed || std::chrono::steady_clock::now() >= deadline; }, deadline);
    }
    // A removed output can make its frame fail as well, and the removal is the more useful reason
    // to give.
    if (!copied.failure && m_state.failed)
        copied.failure = m_outputGone ? outputGoneText() : QStringLiteral("The compositor could not copy the screen.");
    copied.answered = m_state.ready;
    if (!copied.failure && m_state.ready && !m_owner.m_stopping)
        deliver(withDamage);
    // Reached on every path after the frame's creation. When the deadline has passed this abandons
    // the copy: libwayland discards events for a destroyed proxy, so none can write into m_state
    // during the next copy.
    zwlr_screencopy_frame_v1_destroy(std::exchange(m_frame, nullptr));
    return copied;
}

std::optional<QString> ScreencopyFrames::Copier::copyInto(bool withDamage)
{
    if (!m_state.offer) {
        return m_state.otherFormatOffered
                   ? QStringLiteral("The compositor offers the screen in a pixel format Tessal cannot read.")
                   : QStringLiteral("The compositor offered no buffer for the screen copy.");
    }
    const ScreencopyOffer& offer = *m_state.offer;
    if (std::optional<QString> problem = offer.problem(m_owner.m_size))
        return problem;
    // From -1 the target is 0, then it alternates between 1 and 0. After an abandoned copy
    // m_latest has not moved, so the same buffer is used again and the latest picture stays whole.
    m_target = m_latest == 0 ? 1 : 0;
    std::unique_ptr<ShmBuffer>& target = m_buffers[size_t(m_target)];
    // Only the target is replaced when the offer changes. The other buffer may keep the older
    // description for one more copy, which is why deliver() compares the two before it compares
    // rows.
    if (!target || target->offer != offer) {
        target = ShmBuffer::make(m_shm, offer);
        if (!target)
            return QStringLiteral("The screen capture could not get shared memory.");
    }
    // With damage the compositor holds the copy back until something changes and then names the
    // changed areas; the plain request copies straight away.
    if (withDamage)
        zwlr_screencopy_frame_v1_copy_with_damage(m_frame, target->buffer);
    else
        zwlr_screencopy_frame_v1_copy(m_frame, target->buffer);
    return std::nullopt;
}

// Dispatches the connection until the condition holds or the copying stops;
// a condition on the clock is looked at again at `lookAgain`. A compositor
// that stays quiet for kQuietLimit gets a round trip of its own, and fails
// when it does not answer that within WaylandClient::kAnswerLimit.
std::optional<QString> ScreencopyFrames::Copier::waitFor(const std::function<bool()>& condition,
                                                         std::chrono::steady_clock::time_point lookAgain)
{
    static const wl_callback_listener probeListener = {
        .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    using Clock = std::chrono::steady_clock;
    // The last sign of life. It starts at the beginning of each wait, so idle time between waits
    // does not count as silence.
    auto heard = Clock::now();
    auto probeDeadline = Clock::time_point::max();
    while (!condition() && !m_owner.m_stopping) {
        if (m_outputGone)
            return outputGoneText();
        const auto now = Clock::now();
        // An answered probe counts as a sign of life. It is cleared so that the next quiet period
        // can send another.
        if (m_probe && m_probeAnswered) {
            wl_callback_destroy(std::exchange(m_probe, nullptr));
            heard = now;
            probeDeadline = Clock::time_point::max();
        }
        if (!m_probe && now - heard >= kQuietLimit) {
            m_probeAnswered = false;
            // The request is only queued here; dispatch() flushes it before it polls. A living
            // compositor answers a sync even when its screen is still, which a frame waiting for
            // damage cannot show.
            m_probe = wl_display_sync(m_client->display());
            wl_callback_add_listener(m_probe, &probeListener, &m_probeAnswered);
            probeDeadline = now + WaylandClient::kAnswerLimit;
        }
        if (m_probe && now >= probeDeadline)
            return WaylandClient::noAnswerText();
        const auto until = std::min({probeDeadline, heard + kQuietLimit, lookAgain});
        // Rounded up, so that a wait never ends just before its time.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        switch (m_client->dispatch(std::max(wait, std::chrono::milliseconds(0)), m_owner.m_wake.get())) {
        case WaylandClient::Dispatched::lost:
            // The removal may have been handled before the connection broke, and then it is the
            // reason given.
            return m_outputGone ? outputGoneText() : WaylandClient::lostText();
        case WaylandClient::Dispatched::events:
            heard = Clock::now();
            break;
        case WaylandClient::Dispatched::nothing:
        case WaylandClient::Dispatched::woken:
            break;
        }
    }
    return std::nullopt;
}

void ScreencopyFrames::Copier::deliver(bool withDamage)
{
    const int height = m_owner.m_size.height();
    const ShmBuffer& copied = *m_buffers[size_t(m_target)];
    // Rows can be matched with the latest picture only if there is one, and if both buffers agree
    // in size and format. An inverted copy has its rows in the opposite order, so it is converted
    // whole.
    const bool comparable = m_lastPicture && !m_state.yInverted && m_latest >= 0
                            && m_buffers[size_t(m_latest)]->offer.size() == copied.offer.size()
                            && m_buffers[size_t(m_latest)]->offer.format == copied.offer.format;
    // Which rows changed: as the compositor says, or as a plain copy shows.
    std::optional<RowBand> changed = RowBand{0, height};
    // Damage is cut to the picture: rows 1070 to 1090 of a 1080 row picture become 1070 to 1080. A
    // copy with damage that named no area falls through to the comparison of rows.
    if (comparable && withDamage && m_state.damaged()) {
        changed = RowBand{std::max(m_state.damageTop, 0), std::min(m_state.damageBottom, height)};
    } else if (comparable) {
        const ShmBuffer& latest = *m_buffers[size_t(m_latest)];
        // Each buffer passes its own stride, since comparable does not require the strides to be
        // equal.
        changed = differingRows(static_cast<const quint8*>(copied.pixels), copied.stride(),
                                static_cast<const quint8*>(latest.pixels), latest.stride(), m_owner.m_size);
    }
    // Done even if nothing changed, so that the next copy goes to the other buffer and is compared
    // with the newest one.
    m_latest = m_target;
    m_lastPictureLost = false;
    // The band can also be empty after the cut, as when damage covers only rows 1080 to 1088 of a
    // 1080 row picture. m_lastPicture stays valid then.
    if (!changed || changed->first >= changed->end)
        return;
    std::shared_ptr<Nv12Buffer> picture = m_owner.m_pool.acquireWaiting();
    m_lastPictureLost = !picture;
    if (!picture) {
        // What changed is not in any picture: the next one is converted whole.
        m_lastPicture.reset();
        return;
    }
    const auto* pixels = static_cast<const quint8*>(copied.pixels);
    // With 1080 rows of 7680 bytes the reading starts at byte 8,286,720 and goes back one row at a
    // time.
    if (m_state.yInverted) {
        // Bottom row first: read upwards.
        convertBgrxRows(pixels + qsizetype(height - 1) * copied.stride(), -copied.stride(), *picture, nullptr, 0,
                        height);
    } else {
        convertBgrxRows(pixels, copied.stride(), *picture, comparable ? m_lastPicture.get() : nullptr, changed->first,
                        changed->end);
    }
    // Kept before the move below empties the local pointer. From here on the picture is shared
    // with the handler, so neither side may write to it.
    m_lastPicture = picture;
    m_owner.report([owner = &m_owner, picture = std::shared_ptr<const Nv12Buffer>(std::move(picture))] {
        if (owner->m_pictureHandler)
            owner->m_pictureHandler(picture);
    });
}

// The rate is raised to at least 1, which avoids a division by zero; 60 a second gives an interval
// of 16,666,666 ns.
ScreencopyFrames::ScreencopyFrames(QString output, QSize size, int maximumFramesPerSecond, int queueDepth,
                                   bool showsCursor, QObject* parent)
    : QObject(parent)
    , m_output(std::move(output))
    , m_size(size)
    , m_interval(std::chrono::nanoseconds(1'000'000'000 / std::max(1, maximumFramesPerSecond)))
    , m_showsCursor(showsCursor)
    , m_pool(size.width(), size.height(), queueDepth)
{
}

// The thread uses the members, so it must be joined before they go.
ScreencopyFrames::~ScreencopyFrames()
{
    stop();
}

// For one use only: nothing resets m_stopping or m_stopped. The completion and the eventfd are set
// before the thread starts, because it reads them without a lock.
void ScreencopyFrames::start(Completion done)
{
    m_startCompletion = std::move(done);
    m_wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_thread = std::thread([this] { run(); });
}

// May be called repeatedly, but not from the copying thread, which would join itself. The flag is
// set before the write, so a woken wait finds it set.
void ScreencopyFrames::stop()
{
    m_stopped = true;
    m_stopping = true;
    if (m_wake) {
        const quint64 one = 1;
        // Nobody reads the eventfd back, so it stays readable and later waits on it return at once
        // as well.
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    }
    if (m_thread.joinable())
        m_thread.join();
}

// Runs on the main thread unless this object has stopped or gone by then.
void ScreencopyFrames::report(std::function<void()> call)
{
    QMetaObject::invokeMethod(
        this,
        [self = QPointer(this), call = std::move(call)] {
            // Checked when the call runs and not when it is queued, so a stop made in between
            // still silences it.
            if (self && !self->m_stopped)
                call();
        },
        Qt::QueuedConnection);
}

// The Copier lives on this thread's stack, so its connection is opened, used and closed here.
void ScreencopyFrames::run()
{
    Copier copier(*this);
    if (Result<void> opened = copier.open(); !opened.ok()) {
        report([this, opened] {
            if (Completion done = std::exchange(m_startCompletion, nullptr))
                done(opened);
        });
        return;
    }
    // Queued before the copying starts, so the completion runs ahead of the first picture.
    report([this] {
        if (Completion done = std::exchange(m_startCompletion, nullptr))
            done({});
    });
    if (const std::optional<QString> failure = copier.copyUntilStopped())
        report([this, failure = *failure] { fail(failure); });
}

// The handler is copied because it may destroy this object, and with it the member. Stopping first
// joins the ending thread and drops pictures still queued, so none arrives after the failure.
void ScreencopyFrames::fail(const QString& description)
{
    const FailureHandler handler = m_failureHandler;
    stop();
    if (handler)
        handler(description);
}
