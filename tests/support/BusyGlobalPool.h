#pragma once

#include <QSemaphore>
#include <QThreadPool>

// Holds every thread of Qt's global pool busy for its lifetime, as other
// blocking work (a hung tool, a slow server) would: work that must not wait
// for that pool shows it by finishing meanwhile.
class BusyGlobalPool {
public:
    static constexpr int kLongestHoldMs = 60'000;

    BusyGlobalPool()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        m_threads = pool->maxThreadCount();
        for (int i = 0; i < m_threads; ++i) {
            pool->start([this] {
                m_started.release();
                m_released.tryAcquire(1, kLongestHoldMs);
            });
        }
        m_allStarted = m_started.tryAcquire(m_threads, kLongestHoldMs);
    }

    ~BusyGlobalPool()
    {
        m_released.release(m_threads);
        QThreadPool::globalInstance()->waitForDone();
    }

    // Every thread of the pool is held.
    bool holdsAll() const { return m_allStarted; }

private:
    int m_threads = 0;
    bool m_allStarted = false;
    QSemaphore m_started;
    QSemaphore m_released;
};
