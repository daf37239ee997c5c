#include "backup/block/RestoreBlockPipeline.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "backup/block/ChunkManager.h"
#include "backup/block/StoredBlockCoder.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Threads.h"

struct RestoreBlockPipeline::Slot {
  enum State { kQueued, kWaitingForChunk, kDecodable, kDecoding, kReady, kFailed };
  int64 ticket = 0;
  size_t index = 0;
  BlockRef ref;
  // What the block will hold once decoded, until it is.
  int64 estimate = 0;
  State state = kQueued;
  // Left by the reader: whoever finishes the slot releases what it holds.
  bool dropped = false;
  int64 charged = 0;
  std::shared_ptr<Chunk> chunk;
  CStr plain;
  std::unique_ptr<OVException> failure;
};

struct RestoreBlockPipeline::Chunk {
  int64 id = 0;
  bool ready = false;
  CStr data;
  int64 charged = 0;
  // Admitted blocks in it not yet decoded (or failed).
  int users = 0;
  // Kept, without users, in case a later block needs it.
  bool idle = false;
  // In the list of idle chunks (at most once).
  bool listed = false;
  std::vector<std::shared_ptr<Slot>> waiting;
};

RestoreBlockPipeline::RestoreBlockPipeline(ChunkSource chunkSource, const CStr& key, int downloadThreads,
                                           int decodeWorkers, int64 budgetBytes)
    : source(std::move(chunkSource)), dataKey(key), budget(std::max<int64>(budgetBytes, 1)) {
  const int downloaders = std::max(downloadThreads, 1);
  const int decoders = std::max(decodeWorkers, 1);
  downloadThreadCount = downloaders;
  decodeThreadCount = decoders;
  threads.reserve(static_cast<size_t>(downloaders + decoders));
  for (int i = 0; i < downloaders; ++i) threads.emplace_back([this] { DownloadThread(); });
  for (int i = 0; i < decoders; ++i) threads.emplace_back([this] { DecodeThread(); });
}

RestoreBlockPipeline::~RestoreBlockPipeline() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    stopFlag = true;
  }
  downloadReady.notify_all();
  decodeReady.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void RestoreBlockPipeline::Wake(std::condition_variable& ready, size_t items, int threadCount) {
  if (items == 0) return;
  if (items >= static_cast<size_t>(threadCount)) {
    ready.notify_all();
    return;
  }
  for (size_t i = 0; i < items; ++i) ready.notify_one();
}

void RestoreBlockPipeline::ChargeLocked(int64 delta) {
  held += delta;
  peakHeld = std::max(peakHeld, held);
}

int64 RestoreBlockPipeline::AddFile(const std::vector<BlockRef>& blocks, int64 plainBytes) {
  std::lock_guard<std::mutex> hold(lock);
  const int64 ticket = nextTicket++;
  const int64 each = blocks.empty() ? 0 : std::max<int64>(plainBytes, 0) / static_cast<int64>(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto slot = std::make_shared<Slot>();
    slot->ticket = ticket;
    slot->index = i;
    slot->ref = blocks[i];
    // A record may claim any size: what one block can decode to bounds it.
    slot->estimate = std::clamp<int64>(std::max<int64>(each, blocks[i].storedLength), 0,
                                       StoredBlockCoder::kCompressionBufferSize);
    slots.push_back(std::move(slot));
  }
  AdmitLocked();
  return ticket;
}

void RestoreBlockPipeline::AdmitLocked() {
  size_t newDownloads = 0;
  size_t newDecodes = 0;
  // Past the budget, the blocks right after one admitted still come in when
  // they lie in the same chunk, which is held already: stopping among them
  // would let the chunk go once the admitted ones are decoded and download
  // it again for the rest.
  auto inHeldChunk = [&] {
    if (admitted == 0) return false;
    const int64 id = slots[admitted]->ref.chunkID;
    return slots[admitted - 1]->ref.chunkID == id && chunks.count(id) != 0;
  };
  for (;;) {
    if (admitted >= slots.size()) break;
    // Chunks kept idle give way first when the budget is spent.
    while (held >= budget && !idleChunks.empty()) EvictOldestIdleLocked();
    if (!(held < budget || held == 0 || inHeldChunk())) break;
    const std::shared_ptr<Slot>& slot = slots[admitted++];
    std::shared_ptr<Chunk>& chunk = chunks[slot->ref.chunkID];
    if (chunk == nullptr) {
      chunk = std::make_shared<Chunk>();
      chunk->id = slot->ref.chunkID;
      // Until it arrives: the longest a chunk object can be.
      chunk->charged = ChunkManager::kMaxStoredChunkLength;
      ChargeLocked(chunk->charged);
      downloads.push_back(chunk);
      ++newDownloads;
    }
    ++chunk->users;
    chunk->idle = false;
    slot->chunk = chunk;
    slot->charged = slot->estimate;
    ChargeLocked(slot->charged);
    if (chunk->ready) {
      slot->state = Slot::kDecodable;
      decodes.push_back(slot);
      ++newDecodes;
    } else {
      slot->state = Slot::kWaitingForChunk;
      chunk->waiting.push_back(slot);
    }
  }
  Wake(downloadReady, newDownloads, downloadThreadCount);
  Wake(decodeReady, newDecodes, decodeThreadCount);
}

void RestoreBlockPipeline::EvictOldestIdleLocked() {
  std::shared_ptr<Chunk> chunk = std::move(idleChunks.front());
  idleChunks.pop_front();
  chunk->listed = false;
  // An entry whose chunk found users again (or was let go) is stale.
  if (!chunk->idle || chunk->users != 0) return;
  chunk->idle = false;
  auto at = chunks.find(chunk->id);
  if (at != chunks.end() && at->second == chunk) chunks.erase(at);
  ChargeLocked(-chunk->charged);
  chunk->charged = 0;
  chunk->data = CStr();
}

void RestoreBlockPipeline::PopFrontLocked(std::vector<std::shared_ptr<Slot>>& released) {
  std::shared_ptr<Slot> slot = std::move(slots.front());
  slots.pop_front();
  if (admitted > 0) --admitted;
  slot->dropped = true;
  // A slot still with a thread is released by that thread.
  if (slot->state == Slot::kReady || slot->state == Slot::kFailed || slot->state == Slot::kQueued) {
    ChargeLocked(-slot->charged);
    slot->charged = 0;
    released.push_back(std::move(slot));
  }
}

void RestoreBlockPipeline::DropFilesBefore(int64 ticket) {
  // Declared before the lock: let go of after it.
  std::vector<std::shared_ptr<Slot>> released;
  std::lock_guard<std::mutex> hold(lock);
  while (!slots.empty() && slots.front()->ticket < ticket) PopFrontLocked(released);
  AdmitLocked();
}

bool RestoreBlockPipeline::TakeBlock(int64 ticket, size_t index, CStr& plain) {
  std::vector<std::shared_ptr<Slot>> released;
  std::unique_lock<std::mutex> hold(lock);
  while (!slots.empty() && (slots.front()->ticket < ticket ||
                            (slots.front()->ticket == ticket && slots.front()->index < index)))
    PopFrontLocked(released);
  AdmitLocked();
  if (slots.empty() || slots.front()->ticket != ticket || slots.front()->index != index) return false;
  const std::shared_ptr<Slot> slot = slots.front();
  blockDone.wait(hold, [&] { return slot->state == Slot::kReady || slot->state == Slot::kFailed; });
  std::unique_ptr<OVException> failure = std::move(slot->failure);
  PopFrontLocked(released);
  AdmitLocked();
  hold.unlock();
  // The slot is out of the queue: no other thread touches it now.
  plain = slot->plain;
  slot->plain = CStr();
  if (failure != nullptr) OV_RETHROW(*failure);
  return true;
}

size_t RestoreBlockPipeline::QueuedBlocks() {
  std::lock_guard<std::mutex> hold(lock);
  return slots.size();
}

int64 RestoreBlockPipeline::GetPeakHeldBytes() {
  std::lock_guard<std::mutex> hold(lock);
  return peakHeld;
}

void RestoreBlockPipeline::DownloadThread() {
  port::ApplyThreadStartSettings("RestoreDownload", nullptr);
  for (;;) {
    // Strings and slots of one round are let go of after the lock (declared
    // before it): freeing them takes the string allocator's lock.
    CStr data;
    std::unique_ptr<OVException> failure;
    std::shared_ptr<Chunk> chunk;
    std::vector<std::shared_ptr<Slot>> waiting;
    std::unique_lock<std::mutex> hold(lock);
    downloadReady.wait(hold, [&] { return stopping || !downloads.empty(); });
    if (stopping) return;
    chunk = std::move(downloads.front());
    downloads.pop_front();
    // Blocks the reader has passed over need no chunk any more.
    const bool needed = std::any_of(chunk->waiting.begin(), chunk->waiting.end(),
                                    [](const std::shared_ptr<Slot>& slot) { return !slot->dropped; });
    if (needed) {
      hold.unlock();
      try {
        data = source(chunk->id, stopFlag);
      } catch (OVException& e) {
        failure.reset(e.Clone());
      } catch (std::exception& e) {
        failure.reset(new OVException(xFailed, __FILE__, __LINE__, OV_FUNCTION, "xFailed", nullptr,
                                      CStr::FromFormat("The chunk download failed: %s", e.what())));
      }
      hold.lock();
    } else {
      failure.reset(new OVException(xOperationAborted, __FILE__, __LINE__, OV_FUNCTION, "xOperationAborted", nullptr,
                                    "The chunk is no longer needed"));
    }
    waiting = std::move(chunk->waiting);
    chunk->waiting.clear();
    if (failure == nullptr) {
      chunk->ready = true;
      chunk->data = data;
      ChargeLocked(static_cast<int64>(chunk->data.GetData()->capacity) - chunk->charged);
      chunk->charged = chunk->data.GetData()->capacity;
      for (std::shared_ptr<Slot>& slot : waiting) {
        slot->state = Slot::kDecodable;
        decodes.push_back(slot);
      }
      Wake(decodeReady, waiting.size(), decodeThreadCount);
      continue;
    }
    // Every block waiting fails with the chunk; a later block that needs it
    // tries again with a download of its own.
    for (std::shared_ptr<Slot>& slot : waiting) {
      slot->state = Slot::kFailed;
      slot->failure.reset(failure->Clone());
      slot->chunk.reset();
      if (slot->dropped) {
        ChargeLocked(-slot->charged);
        slot->charged = 0;
      }
    }
    chunk->users -= static_cast<int>(waiting.size());
    auto at = chunks.find(chunk->id);
    if (at != chunks.end() && at->second == chunk) chunks.erase(at);
    ChargeLocked(-chunk->charged);
    chunk->charged = 0;
    blockDone.notify_all();
    AdmitLocked();
  }
}

void RestoreBlockPipeline::DecodeThread() {
  port::ApplyThreadStartSettings("RestoreDecode", nullptr);
  StoredBlockCoder coder;
  for (;;) {
    // Let go of after the lock, as in DownloadThread.
    CStr plain;
    std::unique_ptr<OVException> failure;
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Slot> slot;
    std::unique_lock<std::mutex> hold(lock);
    decodeReady.wait(hold, [&] { return stopping || !decodes.empty(); });
    if (stopping) return;
    slot = std::move(decodes.front());
    decodes.pop_front();
    slot->state = Slot::kDecoding;
    const bool wanted = !slot->dropped;
    chunk = slot->chunk;
    hold.unlock();
    if (wanted) {
      try {
        // The chunk's bytes do not change while a block in it is admitted
        // (this one): they are read without the lock and without a copy.
        const CStr& data = chunk->data;
        const BlockRef& ref = slot->ref;
        if (ref.offset < 0 || ref.storedLength < 0 ||
            static_cast<int64>(ref.offset) + ref.storedLength > static_cast<int64>(data.Len()))
          OV_THROW(xAssertFailed, "data_for_file.Len() == totalBlockLength");
        coder.Decode(static_cast<const char*>(data) + ref.offset, ref.storedLength, dataKey, ref.digest, plain);
      } catch (OVException& e) {
        failure.reset(e.Clone());
      }
    }
    hold.lock();
    slot->chunk.reset();
    if (--chunk->users == 0 && !chunk->idle) {
      // Kept while the budget allows: blocks are not always read in the
      // order they were packed, and a later one may need the chunk again.
      chunk->idle = true;
      if (!chunk->listed) {
        chunk->listed = true;
        idleChunks.push_back(chunk);
      }
    }
    if (slot->dropped) {
      ChargeLocked(-slot->charged);
      slot->charged = 0;
      slot->state = Slot::kFailed;
    } else {
      ChargeLocked(static_cast<int64>(plain.Len()) - slot->charged);
      slot->charged = plain.Len();
      slot->plain = plain;
      slot->failure = std::move(failure);
      slot->state = slot->failure != nullptr ? Slot::kFailed : Slot::kReady;
    }
    blockDone.notify_all();
    AdmitLocked();
  }
}
