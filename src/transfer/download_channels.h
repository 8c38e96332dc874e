// The ends of the single-slot channels between a download's commands and its worker. A bounded
// channel by itself does not know when its last sender or its receiver has gone; a download needs
// both: the worker ends once no read can ask it for a piece any more, and a read or begin stops
// waiting once the worker, which would have answered, has gone. So each end closes the channel
// when it goes:
//
// - `ChannelSender<T>`: copies share one token; the channel closes when the last copy is dropped.
// - `ChannelReceiver<T>`: move-only; dropping it closes the channel and drops every item still
//   queued, so a reply sender waiting there goes too and its own channel closes.
//
// Any thread; waits block the calling worker, never the main thread.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "framework/abort.h"
#include "framework/bounded_channel.h"

namespace korvane::transfer {

namespace detail {

template <typename T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<fw::BoundedChannel<T>> shared) : channel(std::move(shared)) {}
    ~SenderToken() { channel->close(); }
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<fw::BoundedChannel<T>> channel;
};

}  // namespace detail

template <typename T>
class ChannelSender {
public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<fw::BoundedChannel<T>> channel)
        : m_token(std::make_shared<detail::SenderToken<T>>(std::move(channel))) {}

    // Waits for room; Closed when the receiver has gone, Aborted when `abort` fired first.
    fw::ChannelStatus send(T value, const fw::AbortHandle* abort = nullptr) const {
        if (!m_token) return fw::ChannelStatus::Closed;
        return m_token->channel->send(std::move(value), abort);
    }
    explicit operator bool() const { return m_token != nullptr; }
    // How many copies share this end now (a snapshot, for diagnostics and tests).
    long copies() const { return m_token.use_count(); }

private:
    std::shared_ptr<detail::SenderToken<T>> m_token;
};

template <typename T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<fw::BoundedChannel<T>> channel)
        : m_channel(std::move(channel)) {}
    ChannelReceiver(ChannelReceiver&& other) noexcept : m_channel(std::exchange(other.m_channel, nullptr)) {}
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            m_channel = std::exchange(other.m_channel, nullptr);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // Waits for an item; Closed once every sender has gone and nothing is queued, Aborted when
    // `abort` fired (even with an item queued: an aborted worker's answer must not be taken).
    fw::Received<T> receive(const fw::AbortHandle* abort = nullptr) {
        if (!m_channel) return {fw::ChannelStatus::Closed, std::nullopt};
        return m_channel->receive(abort);
    }

    // Closes the channel and drops what is queued; later sends answer Closed.
    void release() {
        if (!m_channel) return;
        m_channel->close();
        while (m_channel->try_receive().status == fw::ChannelStatus::Ok) {
        }
        m_channel.reset();
    }

private:
    std::shared_ptr<fw::BoundedChannel<T>> m_channel;
};

// A channel holding at most `capacity` items, as its two ends.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity = 1) {
    auto channel = std::make_shared<fw::BoundedChannel<T>>(capacity);
    return {ChannelSender<T>(channel), ChannelReceiver<T>(channel)};
}

}  // namespace korvane::transfer
