// The three one-message channels between an upload session and its worker, and the ends that hold
// them. Each side of a channel is a shared end: copies of one side (the session's chunk sender and
// the copy a write holds for one send) keep that side open, and when the last copy of either side
// goes the channel closes, so the other side learns at once that nobody is there any more: a worker
// that was aborted or ended closes its receiving ends and later writes fail; a session that was
// removed closes its chunk sender and the worker's body sees the end of its input.
//
// Threads: any thread of the runtime; sends and receives wait, so never on the main thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "framework/bounded_channel.h"
#include "net/http_message.h"

namespace korvane::transfer {

template <typename T>
class ChannelEnd {
public:
    ChannelEnd() = default;
    explicit ChannelEnd(std::shared_ptr<fw::BoundedChannel<T>> channel)
        : m_side(std::make_shared<Side>(std::move(channel))) {}

    fw::BoundedChannel<T>& channel() const { return *m_side->channel; }
    std::shared_ptr<fw::BoundedChannel<T>> shared_channel() const { return m_side->channel; }
    explicit operator bool() const { return m_side != nullptr; }
    // Lets go of this copy; the channel closes when it was the last copy of its side.
    void reset() { m_side.reset(); }

private:
    struct Side {
        explicit Side(std::shared_ptr<fw::BoundedChannel<T>> c) : channel(std::move(c)) {}
        ~Side() { channel->close(); }
        Side(const Side&) = delete;
        Side& operator=(const Side&) = delete;
        std::shared_ptr<fw::BoundedChannel<T>> channel;
    };
    std::shared_ptr<Side> m_side;
};

// The sending and the receiving end of a new channel that holds one message.
template <typename T>
std::pair<ChannelEnd<T>, ChannelEnd<T>> make_upload_channel() {
    auto channel = std::make_shared<fw::BoundedChannel<T>>(1);
    return {ChannelEnd<T>(channel), ChannelEnd<T>(channel)};
}

// The worker's word to begin: success just before the transfer starts, or an error text.
using UploadStatus = Result<void>;

// A chunk of the file, or the end marker that finish sends once every declared byte was accepted.
struct UploadChunk {
    net::Bytes bytes;
    bool end = false;
};

// The worker's outcome for finish: the storage key, or an error text.
using UploadOutcome = Result<std::string>;

}  // namespace korvane::transfer
