#include "backup/block/RestoreBlockPipeline.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "backup/block/ChunkManager.h"
#include "backup/block/StoredBlockCoder.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Threads.h"
#include "foundation/system/TamberUsers.h"

struct RestoreBlockPipeline::Slot {
  enum State { kQueued, kWaitingForChunk, kDecodable, kDecoding, kReady, kFailed, kWriting, kWritten };
  int64 ticket = 0;
  size_t index = 0;
  BlockRef ref;
  // What the block will hold once decoded, until it is.
  int64 estimate = 0;
  // The room its decoded bytes are first given: its stored length times
  // the file's ratio of plain to stored bytes, with a margin. Blocks of one
  // file compress alike, and a block inflated into too little room is
  // inflated a second time, which cost more than the copy it saves.
  int32 room = 0;
  State state = kQueued;
  // Left by the reader: whoever finishes the slot releases what it holds.
  bool dropped = false;
  // Its place in the order of all blocks queued, and whether it still
  // counts among the blocks that will read its chunk.
  int64 sequence = 0;
  bool uncounted = false;
  int64 charged = 0;
  // Where its bytes go in the file being written (kWriting).
  int64 fileOffset = 0;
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
                                           int decodeWorkers, int64 budgetBytes, const CStr& account)
    : source(std::move(chunkSource)),
      dataKey(key),
      budget(std::max<int64>(budgetBytes, 1)),
      writerAccount(account),
      spareRoom(std::max<int64>(budget / 8, kMinSpareRoom)) {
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

CStr RestoreBlockPipeline::TakeSpareLocked(int64 hint) {
  auto best = spares.end();
  for (auto at = spares.begin(); at != spares.end(); ++at) {
    const int64 room = at->GetData()->capacity;
    if (room < hint || room > 2 * hint) continue;
    if (best == spares.end() || room < best->GetData()->capacity) best = at;
  }
  if (best == spares.end()) return CStr();
  CStr buffer = std::move(*best);
  spares.erase(best);
  spareBytes -= buffer.GetData()->capacity;
  return buffer;
}

void RestoreBlockPipeline::KeepChunkBufferLocked(CStr& data) {
  if (data.GetData() == CStr::SharedEmptyData()) return;
  // Only a buffer no other string shares can be written into again.
  if (data.GetData()->refCount.load(std::memory_order_acquire) != 1 ||
      chunkBuffers.size() >= static_cast<size_t>(downloadThreadCount))
    return;
  // Emptied by the download thread that takes it, outside the lock.
  chunkBuffers.push_back(data);
  data = CStr();
}

CStr RestoreBlockPipeline::TakeChunkBufferLocked() {
  if (chunkBuffers.empty()) return CStr();
  CStr buffer = chunkBuffers.back();
  chunkBuffers.pop_back();
  return buffer;
}

void RestoreBlockPipeline::KeepSparesLocked(std::vector<CStr>& buffers) {
  std::vector<CStr> rest;
  for (CStr& buffer : buffers) {
    const int64 room = buffer.GetData()->capacity;
    // Only a buffer no other string shares can be written into again.
    if (buffer.GetData()->refCount.load(std::memory_order_acquire) != 1 || room > spareRoom) {
      rest.push_back(buffer);
      continue;
    }
    // The oldest give way: the newest fit the blocks decoded now.
    while (spareBytes + room > spareRoom) {
      spareBytes -= spares.front().GetData()->capacity;
      rest.push_back(spares.front());
      spares.pop_front();
    }
    spareBytes += room;
    spares.push_back(buffer);
    buffer = CStr();
  }
  buffers.swap(rest);
}

void RestoreBlockPipeline::ChargeLocked(int64 delta) {
  held += delta;
  peakHeld = std::max(peakHeld, held);
}

int64 RestoreBlockPipeline::AddFile(const std::vector<BlockRef>& blocks, int64 plainBytes) {
  std::lock_guard<std::mutex> hold(lock);
  const int64 ticket = nextTicket++;
  const int64 each = blocks.empty() ? 0 : std::max<int64>(plainBytes, 0) / static_cast<int64>(blocks.size());
  int64 stored = 0;
  for (const BlockRef& ref : blocks) stored += std::max<int32>(ref.storedLength, 0);
  const double ratio = stored > 0 ? std::max(static_cast<double>(plainBytes) / static_cast<double>(stored), 1.0) : 1.0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto slot = std::make_shared<Slot>();
    slot->ticket = ticket;
    slot->index = i;
    slot->ref = blocks[i];
    slot->sequence = nextSequence++;
    laterReads[blocks[i].chunkID].push_back(slot->sequence);
    const double room = std::max<double>(blocks[i].storedLength, 0) * ratio * 1.25 + 4096;
    slot->room = static_cast<int32>(std::min<double>(room, StoredBlockCoder::kCompressionBufferSize));
    // What a block holds once decoded is the buffer it is decoded into, at
    // least its room (held counts the whole buffer). Charged only its share
    // of the file's bytes, the blocks admitted while the decode workers lag
    // behind grew past the budget by the difference once decoded. A record
    // may claim any size: what one block can decode to bounds it.
    slot->estimate = std::clamp<int64>(std::max<int64>({each, blocks[i].storedLength, slot->room}), 0,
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
    while (held >= budget && !idleChunks.empty() && EvictIdleLocked()) {
    }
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

void RestoreBlockPipeline::UncountLocked(Slot& slot) {
  if (slot.uncounted) return;
  slot.uncounted = true;
  auto at = laterReads.find(slot.ref.chunkID);
  if (at == laterReads.end()) return;
  std::deque<int64>& reads = at->second;
  // Mostly the first: blocks leave in about the order they were queued.
  auto read = std::find(reads.begin(), reads.end(), slot.sequence);
  if (read != reads.end()) reads.erase(read);
  if (reads.empty()) laterReads.erase(at);
}

bool RestoreBlockPipeline::EvictIdleLocked() {
  // Letting go of a chunk a queued block reads again means downloading it a
  // second time, which costs the store far more than the memory it frees:
  // a chunk none reads again goes first. While blocks are admitted, the
  // memory they free once read makes room in time, so chunks read again are
  // kept, up to half the budget (more would leave the downloads too little
  // room to look ahead); past that, or with no block admitted, the one read
  // again last goes.
  auto victim = idleChunks.end();
  int64 victimNext = -1;
  int64 kept = 0;
  for (auto at = idleChunks.begin(); at != idleChunks.end(); ++at) {
    const Chunk& chunk = **at;
    if (!chunk.idle || chunk.users != 0) continue;
    const auto reads = laterReads.find(chunk.id);
    const int64 next = reads == laterReads.end() ? INT64_MAX : reads->second.front();
    if (next != INT64_MAX) kept += chunk.charged;
    if (next > victimNext) {
      victim = at;
      victimNext = next;
      if (next == INT64_MAX) break;
    }
  }
  if (victim != idleChunks.end() && victimNext != INT64_MAX && admitted > 0 && kept <= budget / 2) return false;
  if (victim != idleChunks.end()) {
    std::shared_ptr<Chunk> evicted = std::move(*victim);
    idleChunks.erase(victim);
    evicted->listed = false;
    evicted->idle = false;
    auto entry = chunks.find(evicted->id);
    if (entry != chunks.end() && entry->second == evicted) chunks.erase(entry);
    ChargeLocked(-evicted->charged);
    evicted->charged = 0;
    KeepChunkBufferLocked(evicted->data);
    evicted->data = CStr();
    return true;
  }
  // Only entries of chunks in use again are left.
  EvictOldestIdleLocked();
  return true;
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
  KeepChunkBufferLocked(chunk->data);
  chunk->data = CStr();
}

void RestoreBlockPipeline::PopFrontLocked(std::vector<std::shared_ptr<Slot>>& released) {
  std::shared_ptr<Slot> slot = std::move(slots.front());
  slots.pop_front();
  if (admitted > 0) --admitted;
  slot->dropped = true;
  UncountLocked(*slot);
  // A slot still with a thread is released by that thread.
  if (slot->state == Slot::kReady || slot->state == Slot::kFailed || slot->state == Slot::kQueued ||
      slot->state == Slot::kWritten) {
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
      data = TakeChunkBufferLocked();
      hold.unlock();
      // Its room is kept: the source fills it in place.
      data.Empty();
      try {
        source(chunk->id, stopFlag, data);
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
    KeepChunkBufferLocked(data);
    for (std::shared_ptr<Slot>& slot : waiting) {
      UncountLocked(*slot);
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
    AdvanceWriteLocked(false);
    blockDone.notify_all();
    AdmitLocked();
  }
}

void RestoreBlockPipeline::DecodeThread() {
  port::ApplyThreadStartSettings("RestoreDecode", nullptr);
  // File rights are the thread's own: writing the restore's files with the
  // program's rights would write where the account may not.
  ScopedUserFileAccess writer(writerAccount);
  const bool mayWrite = !writer.Refused();
  StoredBlockCoder coder;
  for (;;) {
    // Let go of after the lock, as in DownloadThread.
    CStr plain;
    std::vector<CStr> unused;
    std::unique_ptr<OVException> failure;
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Slot> slot;
    std::unique_lock<std::mutex> hold(lock);
    decodeReady.wait(hold, [&] { return stopping || !decodes.empty() || (mayWrite && CanWriteLocked()); });
    if (stopping) return;
    if (mayWrite && CanWriteLocked()) {
      WriteQueued(hold);
      continue;
    }
    slot = std::move(decodes.front());
    decodes.pop_front();
    slot->state = Slot::kDecoding;
    const bool wanted = !slot->dropped;
    chunk = slot->chunk;
    if (wanted) plain = TakeSpareLocked(slot->room);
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
        coder.Decode(static_cast<const char*>(data) + ref.offset, ref.storedLength, dataKey, ref.digest, plain,
                     slot->room);
      } catch (OVException& e) {
        failure.reset(e.Clone());
      }
    }
    hold.lock();
    slot->chunk.reset();
    UncountLocked(*slot);
    if (--chunk->users == 0 && !chunk->idle) {
      // Kept while the budget allows: blocks are not always read in the
      // order they were packed, and a later one may need the chunk again.
      chunk->idle = true;
      if (!chunk->listed) {
        chunk->listed = true;
        idleChunks.push_back(chunk);
      }
    }
    if (slot->dropped || failure != nullptr) {
      // A buffer the block will not hand on serves the next one.
      unused.push_back(plain);
      plain = CStr();
      KeepSparesLocked(unused);
    }
    if (slot->dropped) {
      ChargeLocked(-slot->charged);
      slot->charged = 0;
      slot->state = Slot::kFailed;
    } else {
      // What the buffer holds, not only the bytes it was filled with.
      const int64 size = plain.IsEmpty() ? 0 : plain.GetData()->capacity;
      ChargeLocked(size - slot->charged);
      slot->charged = size;
      slot->plain = plain;
      slot->failure = std::move(failure);
      slot->state = slot->failure != nullptr ? Slot::kFailed : Slot::kReady;
      if (job.active && slot->ticket == job.ticket) AdvanceWriteLocked(true);
    }
    blockDone.notify_all();
    AdmitLocked();
  }
}

void RestoreBlockPipeline::AdvanceWriteLocked(bool callerWrites) {
  if (!job.active || job.failure != nullptr) return;
  size_t handedOut = 0;
  while (job.next < job.blocks.size()) {
    const std::shared_ptr<Slot>& slot = job.blocks[job.next];
    if (slot->state == Slot::kFailed) {
      job.failure = slot->failure != nullptr
                        ? std::unique_ptr<OVException>(slot->failure->Clone())
                        : std::make_unique<OVException>(xOperationAborted, __FILE__, __LINE__, OV_FUNCTION,
                                                        "xOperationAborted", nullptr, "The block was dropped");
      break;
    }
    if (slot->state != Slot::kReady) break;
    slot->fileOffset = job.nextOffset;
    job.nextOffset += slot->plain.Len();
    slot->state = Slot::kWriting;
    ++job.inFlight;
    writes.push_back(slot);
    ++handedOut;
    ++job.next;
  }
  // One thread writes at a time, and it takes what was placed meanwhile
  // before it stops. A calling thread that writes takes the blocks itself
  // next (it looks for writes before anything else): waking another for
  // them only costs a thread switch, which on a busy machine is the larger
  // part of writing a small file.
  if (handedOut > 0 && !callerWrites && !job.writing) {
    Wake(decodeReady, 1, decodeThreadCount);
    blockDone.notify_all();
  }
  if (job.failure != nullptr) blockDone.notify_all();
}

namespace {

// Writes every byte the buffers hold at offset, as one gathered write where
// the kernel takes it all; errno of the failure, or 0.
int WriteAllAt(int fd, std::vector<iovec>& buffers, int64 offset) {
  size_t first = 0;
  while (first < buffers.size()) {
    const int count = static_cast<int>(std::min<size_t>(buffers.size() - first, IOV_MAX));
    const ssize_t n = pwritev(fd, &buffers[first], count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    offset += n;
    size_t done = static_cast<size_t>(n);
    while (first < buffers.size() && done >= buffers[first].iov_len) done -= buffers[first++].iov_len;
    if (done > 0) {
      buffers[first].iov_base = static_cast<char*>(buffers[first].iov_base) + done;
      buffers[first].iov_len -= done;
    }
  }
  return 0;
}

}  // namespace

bool RestoreBlockPipeline::CanWriteLocked() const { return !writes.empty() && !job.writing; }

void RestoreBlockPipeline::WriteQueued(std::unique_lock<std::mutex>& hold) {
  // One thread writes the file at a time. Positioned writes of one file from
  // many threads all queue on the file's lock in the kernel, where they spin
  // (a sixth of a restore's CPU time went there); the threads that are not
  // writing decode instead, and the writer takes every block placed
  // meanwhile in one gathered write.
  job.writing = true;
  std::vector<std::shared_ptr<Slot>> batch;
  std::vector<iovec> buffers;
  std::vector<CStr> written;
  while (!writes.empty() && job.failure == nullptr) {
    // The blocks are placed one after the other in the order they queue
    // here, so the batch is one run of the file.
    batch.assign(std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.end()));
    writes.clear();
    // Read with the batch: the file's call may end while this thread lets
    // go of the last batch's bytes, and the next file's blocks then come
    // here with a file and a limit of their own.
    const int fd = job.fd;
    const int64 limit = job.limit;
    hold.unlock();
    // The slots are this thread's until they are marked written: their bytes
    // and places are read without the lock, and the file stays open while a
    // block of it is handed out.
    buffers.clear();
    for (const std::shared_ptr<Slot>& slot : batch) {
      const int64 length = std::clamp<int64>(limit - slot->fileOffset, 0, slot->plain.Len());
      if (length > 0)
        buffers.push_back(iovec{const_cast<char*>(static_cast<const char*>(slot->plain)), static_cast<size_t>(length)});
    }
    const int error = buffers.empty() ? 0 : WriteAllAt(fd, buffers, batch.front()->fileOffset);
    // Let go of after the lock: freeing the bytes takes the allocator's lock.
    for (const std::shared_ptr<Slot>& slot : batch) {
      written.push_back(std::move(slot->plain));
      slot->plain = CStr();
    }
    hold.lock();
    KeepSparesLocked(written);
    for (const std::shared_ptr<Slot>& slot : batch) {
      ChargeLocked(-slot->charged);
      slot->charged = 0;
      slot->state = Slot::kWritten;
      --job.inFlight;
    }
    if (error != 0 && job.failure == nullptr) {
      job.failure = std::make_unique<OVException>(
          xFileWriteFailed, __FILE__, __LINE__, OV_FUNCTION, "xFileWriteFailed", nullptr,
          CStr::FromFormat("RestoreFile:BackupWrite failed: %s (%d)",
                           static_cast<const char*>(GetSystemErrorText(error)), error));
    }
    // Written blocks at the front leave the queue at once, so that the
    // budget's room goes to the blocks after them.
    std::vector<std::shared_ptr<Slot>> released;
    while (!slots.empty() && slots.front()->state == Slot::kWritten) PopFrontLocked(released);
    blockDone.notify_all();
    AdmitLocked();
    hold.unlock();
    released.clear();
    batch.clear();
    written.clear();
    hold.lock();
  }
  // After a failure the blocks still queued are never written: they count
  // as written so that the file's call can end.
  while (!writes.empty()) {
    std::shared_ptr<Slot> slot = std::move(writes.front());
    writes.pop_front();
    ChargeLocked(-slot->charged);
    slot->charged = 0;
    slot->state = Slot::kWritten;
    --job.inFlight;
  }
  job.writing = false;
  blockDone.notify_all();
}

bool RestoreBlockPipeline::IsNext(int64 ticket, size_t index) {
  std::lock_guard<std::mutex> hold(lock);
  return !slots.empty() && slots.front()->ticket == ticket && slots.front()->index == index;
}

int64 RestoreBlockPipeline::WriteBlocks(int64 ticket, size_t index, int fd, int64 fileOffset, int64 limit) {
  std::unique_lock<std::mutex> hold(lock);
  if (slots.empty() || slots.front()->ticket != ticket || slots.front()->index != index)
    OV_THROW(xAssertFailed, "The blocks to write are not the next ones queued");
  job.active = true;
  job.ticket = ticket;
  job.fd = fd;
  job.limit = limit;
  job.blocks.clear();
  for (const std::shared_ptr<Slot>& slot : slots) {
    if (slot->ticket != ticket) break;
    job.blocks.push_back(slot);
  }
  job.next = 0;
  job.nextOffset = fileOffset;
  job.inFlight = 0;
  job.failure.reset();
  AdvanceWriteLocked(true);
  for (;;) {
    // Writing is what this thread would otherwise wait for.
    if (CanWriteLocked()) {
      WriteQueued(hold);
      continue;
    }
    // A thread still inside WriteQueued has the file's descriptor in hand
    // until it stops writing, even with nothing left in flight.
    if (job.inFlight == 0 && !job.writing && (job.failure != nullptr || job.next == job.blocks.size())) break;
    blockDone.wait(hold);
  }
  const int64 total = job.nextOffset - fileOffset;
  std::unique_ptr<OVException> failure = std::move(job.failure);
  std::vector<std::shared_ptr<Slot>> blocks = std::move(job.blocks);
  job.blocks.clear();
  job.active = false;
  job.fd = -1;
  hold.unlock();
  blocks.clear();
  if (failure != nullptr) OV_RETHROW(*failure);
  return total;
}
