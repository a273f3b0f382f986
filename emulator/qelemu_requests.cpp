// Driver requests and command writes of the emulated device, checked the way
// a careful driver checks them. Every handler runs under the context mutex
// and returns 0 or the errno of the refusal.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "qelemu_internal.h"
#include "qelemu_program.h"

namespace qelemu {

namespace {

// What a handler works with: the state, the context whose mutex is held, and the event to be
// logged. Bad reports a broken rule through Violation; Refuse only sets the errno and appends the
// reason to the event's text. Both return err, so a handler can leave with their result.
struct Req {
  QelEmu::State *s;
  Context *c;
  Event *e;
  int Bad(int err, const std::string &why) { return Violation(s, e, err, why); }
  int Refuse(int err, const std::string &why) {
    e->err = err;
    e->text += " refused: " + why;
    return err;
  }
};

std::string Name8(const char *n) {
  // A name that fills the whole field has no terminating zero, so the length is bounded by the
  // field first.
  size_t len = 0;
  while (len < QEL_BUF_NAME_LEN && n[len]) ++len;
  return std::string(n, len);
}

const qel_heap_info *FindHeap(const Context *c, uint32_t id) {
  // Id 0 names no heap. Alloc accepts it as "no heap given" and never gets here with it, while
  // Import is refused through this null.
  if (id == 0) return nullptr;
  for (const auto &h : c->cfg.heaps)
    if (h.type != QEL_HEAP_TYPE_UNUSED && h.id == id) return &h;
  return nullptr;
}

// At most one of the three low bits may be set, so 3, 5, 6 and 7 are invalid.
bool ValidCacheCode(uint32_t code) { return code == 0 || code == 1 || code == 2 || code == 4; }

// Points into the context's map: null for an unknown id, and valid only until that entry is
// erased.
std::shared_ptr<Buf> *Lookup(Context *c, uint32_t id) {
  auto it = c->bufs.find(id);
  return it == c->bufs.end() ? nullptr : &it->second;
}

// A mapping occupies whole device pages.
uint64_t MappedEnd(const Context *c, uint64_t addr, uint64_t size) {
  // With 4096-byte device pages a buffer of 5000 bytes occupies 8192. The sum cannot wrap for a
  // range CheckRange has accepted.
  return addr + RoundUp(size, c->cfg.device_page_size);
}

// A device address range must be page-aligned, non-zero and clash with none.
int CheckRange(Req &r, uint64_t addr, uint64_t size, const char *what) {
  uint64_t page = r.c->cfg.device_page_size;
  if (addr == 0) return r.Bad(EINVAL, std::string(what) + " at device address 0");
  if (page && addr % page != 0)
    return r.Bad(EINVAL, std::string(what) + " address " + Hex(addr) +
                             " is not aligned to the device page " + Hex(page));
  uint64_t span = RoundUp(size, page);
  // span < size catches a rounding that wrapped, and the last test keeps addr + span from
  // wrapping. With 0x1000-byte pages, address 0xFFFFFFFFFFFFF000 leaves 0xFFF, so even a single
  // page there is refused.
  if (size == 0 || span < size || span > ~0ull - addr)
    return r.Bad(EINVAL, std::string(what) + " range wraps or is empty");
  uint64_t end = addr + span;
  // Ranges in the table never overlap, so two neighbours decide: the first one starting at or
  // after addr, and below it the last one starting before addr. With [0x1000, 0x3000) mapped, a
  // new range at 0x2000 passes the first test and fails the second, because 0x3000 is above
  // 0x2000.
  auto it = r.c->ranges.lower_bound(addr);
  if (it != r.c->ranges.end() && it->first < end)
    return r.Bad(EEXIST, std::string(what) + " [" + Hex(addr) + ", " + Hex(end) +
                             ") overlaps the mapping at " + Hex(it->first));
  if (it != r.c->ranges.begin()) {
    --it;
    if (it->second.end > addr)
      return r.Bad(EEXIST, std::string(what) + " [" + Hex(addr) + ", " + Hex(end) +
                               ") overlaps the mapping at " + Hex(it->first));
  }
  return 0;
}

// The memory of a new buffer, sized for any CPU page the seam reports.
bool BackWithMemfd(Context *c, Buf *b, uint64_t size, long cpu_page) {
  // Rounded to the larger of the reported and the real page: 4096 bytes under a reported page of
  // 16384 take a memfd of 16384. The buffer's own size stays the smaller number.
  uint64_t len = RoundUp(size, std::max<uint64_t>(cpu_page, RealPageSize()));
  // Refuses a length that a narrower size_t would cut short.
  if (len != static_cast<size_t>(len)) return false;
  b->backing = c->pool->Take(static_cast<size_t>(len));
  if (!b->backing) return false;
  // The descriptor and the view are copies of the Backing's, whose destructor closes and unmaps
  // them; the shared pointer above keeps them valid.
  b->memfd = b->backing->memfd;
  b->view = b->backing->view;
  b->view_len = b->backing->len;
  b->file_len = len;
  b->mem = b->view;
  return true;
}

void DropInputFence(Buf *b) {
  if (b->input_fence >= 0) ::close(b->input_fence);
  // Resetting to -1 makes a second call harmless; without it a number since reused for another
  // file could be closed.
  b->input_fence = -1;
}

int GetProps(Req &r, void *arg) {
  std::memcpy(arg, r.c->cfg.props.data(), QEL_PROPS_SIZE);
  r.e->text = "GET_PROPS";
  return 0;
}

int GetHeaps(Req &r, void *arg) {
  std::memcpy(arg, r.c->cfg.heaps.data(), sizeof(qel_heaps));
  r.e->text = "GET_HEAPS";
  return 0;
}

int Alloc(Req &r, qel_alloc_req *q) {
  // Written before any check because Refuse appends its reason to this text, and while q->size is
  // still the size as sent.
  r.e->text = "ALLOC size=" + std::to_string(q->size) + " heap=" + std::to_string(q->heap_id) +
              " attr=" + Hex(q->attributes) + " name='" + Name8(q->name) + "'";
  if (q->reserved != 0) return r.Bad(EINVAL, "reserved word not 0");
  if (q->size == 0) return r.Bad(EINVAL, "size 0");
  if (q->heap_id != 0) {
    const qel_heap_info *h = FindHeap(r.c, q->heap_id);
    if (!h) return r.Bad(EINVAL, "unknown heap id " + std::to_string(q->heap_id));
    if (!(h->attributes & (QEL_HEAP_ATTR_ALLOC | QEL_HEAP_ATTR_ONCHIP)))
      return r.Bad(EINVAL, "heap " + std::to_string(q->heap_id) + " cannot allocate");
  }
  // Bits 0-2 hold the cache code and bits 4 and 5 are the other ones allowed. 0x12 passes, 0x03
  // fails on its cache code and 0x08 fails on the mask.
  if ((q->attributes & ~0x37u) != 0 || !ValidCacheCode(q->attributes & 7u))
    return r.Bad(EINVAL, "invalid allocation attributes " + Hex(q->attributes));
  uint64_t size = RoundUp(q->size, r.c->cfg.alloc_rounding);
  // A rounded size below the requested one means the rounding wrapped past 64 bits.
  if (size < q->size || size > r.c->cfg.max_alloc_size) return r.Refuse(ENOMEM, "too large");
  auto b = std::make_shared<Buf>();
  // Memory is taken before an id is, so a failure here uses up no id and leaves the context's
  // table as it was.
  if (!BackWithMemfd(r.c, b.get(), size, r.s->page_size.load()))
    return r.Refuse(ENOMEM, "no memory");
  b->id = r.c->next_buf_id++;
  b->size = size;
  b->heap_id = q->heap_id;
  b->attributes = q->attributes;
  b->origin = BufferOrigin::Alloc;
  b->name = Name8(q->name);
  b->status = r.c->cfg.buffers_start_filled ? QEL_BUF_STATUS_FILLED : QEL_BUF_STATUS_EMPTY;
  r.c->bufs[b->id] = b;
  // The caller gets the rounded size back and has to keep it: Export refuses any size other than
  // the stored one.
  q->size = size;
  q->buf_id = b->id;
  r.e->buf_id = b->id;
  r.e->text += " -> id=" + std::to_string(b->id) + " size=" + std::to_string(size);
  return 0;
}

int Import(Req &r, qel_import_req *q) {
  r.e->text = "IMPORT size=" + std::to_string(q->size) + " src=" + Hex(q->addr_or_fd) +
              " heap=" + std::to_string(q->heap_id) + " attr=" + Hex(q->attributes) +
              " name='" + Name8(q->name) + "'";
  if (q->reserved != 0) return r.Bad(EINVAL, "reserved word not 0");
  if (q->size == 0) return r.Bad(EINVAL, "size 0");
  const qel_heap_info *h = FindHeap(r.c, q->heap_id);
  if (!h) return r.Bad(EINVAL, "unknown heap id " + std::to_string(q->heap_id));
  if (!(h->attributes & QEL_HEAP_ATTR_IMPORT))
    return r.Bad(EINVAL, "heap " + std::to_string(q->heap_id) + " cannot import");
  // One bit fewer than Alloc accepts: 0x20 is refused here.
  if ((q->attributes & ~0x17u) != 0 || !ValidCacheCode(q->attributes & 7u))
    return r.Bad(EINVAL, "invalid import attributes " + Hex(q->attributes));
  auto b = std::make_shared<Buf>();
  // The heap's type decides how addr_or_fd is read: as a pointer for an anonymous heap, otherwise
  // as a descriptor.
  if (h->type == QEL_HEAP_TYPE_ANONYMOUS) {
    uint64_t align = r.c->cfg.ptr_import_alignment;
    if (align == 0) align = static_cast<uint64_t>(r.s->page_size.load());
    if (q->addr_or_fd == 0) return r.Refuse(EFAULT, "null pointer");
    // The second test refuses a range that would run past the top of the address space.
    if (q->size > r.c->cfg.max_alloc_size || q->size > ~0ull - q->addr_or_fd)
      return r.Refuse(ENOMEM, "too large");
    if (q->addr_or_fd % align != 0) return r.Refuse(EINVAL, "pointer not aligned");
    b->origin = BufferOrigin::ImportPtr;
    // Nothing is copied or mapped: the bytes stay the caller's and have to outlive their use by
    // the device. memfd stays -1, which is why Export turns such a buffer away.
    b->mem = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(q->addr_or_fd));
  } else {
    int64_t v = static_cast<int64_t>(q->addr_or_fd);
    // The descriptor has to arrive as a sign-extended 64-bit value. 0xFFFFFFFF is refused here,
    // while 0xFFFFFFFFFFFFFFFF is a proper -1 and gets EBADF below.
    if (v != static_cast<int32_t>(v)) return r.Bad(EINVAL, "descriptor not sign-extended");
    int fd = static_cast<int32_t>(v);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return r.Refuse(EBADF, "bad descriptor");
    // A memfd counts as a regular file, so a buffer exported by the emulator can be imported
    // again, while a fence, being a pipe, cannot.
    if (!S_ISREG(st.st_mode)) return r.Refuse(EINVAL, "descriptor is no dma-buf");
    // Touching a mapping beyond the end of its file raises SIGBUS, so the file must cover the
    // whole import.
    if (static_cast<uint64_t>(st.st_size) < q->size)
      return r.Refuse(EINVAL, "dma-buf smaller than the import");
    // Our own duplicate, so that the caller may close its descriptor right after the request.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return r.Refuse(errno, "dup failed");
    void *p = ::mmap(nullptr, q->size, PROT_READ | PROT_WRITE, MAP_SHARED, dup, 0);
    if (p == MAP_FAILED) {
      ::close(dup);
      // The new Buf has not been given the duplicate yet, so this path closes it itself.
      return r.Refuse(EINVAL, "dma-buf cannot be mapped");
    }
    b->origin = BufferOrigin::ImportFd;
    b->memfd = dup;
    b->view = static_cast<uint8_t *>(p);
    b->view_len = q->size;
    b->mem = b->view;
  }
  b->id = r.c->next_buf_id++;
  b->size = q->size;
  b->heap_id = q->heap_id;
  b->attributes = q->attributes;
  b->name = Name8(q->name);
  b->status = r.c->cfg.buffers_start_filled ? QEL_BUF_STATUS_FILLED : QEL_BUF_STATUS_EMPTY;
  r.c->bufs[b->id] = b;
  q->buf_id = b->id;
  r.e->buf_id = b->id;
  r.e->text += " -> id=" + std::to_string(b->id);
  return 0;
}

int Export(Req &r, qel_export_req *q) {
  r.e->buf_id = q->buf_id;
  r.e->text = "EXPORT id=" + std::to_string(q->buf_id) + " size=" + std::to_string(q->size) +
              " cache=" + Hex(q->cache_attr);
  if (q->reserved0 || q->reserved1 || q->reserved2) return r.Bad(EINVAL, "reserved word not 0");
  auto *b = Lookup(r.c, q->buf_id);
  if (!b) return r.Bad(ENOENT, "export of unknown buffer " + std::to_string(q->buf_id));
  if (q->size != (*b)->size)
    return r.Bad(EINVAL, "export size " + std::to_string(q->size) + " is not the buffer's " +
                             std::to_string((*b)->size));
  if (!ValidCacheCode(q->cache_attr)) return r.Bad(EINVAL, "invalid cache attribute");
  // A pointer import has no descriptor that could be duplicated.
  if ((*b)->origin == BufferOrigin::ImportPtr) return r.Refuse(EINVAL, "pointer import");
  int fd = ::fcntl((*b)->memfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return r.Refuse(errno, "dup failed");
  // The memory is reached through the descriptor after any free.
  if ((*b)->backing) (*b)->backing->reusable = false;
  q->fd = fd;
  // HandOut takes the state's mutex while the context's is held, so taking a context's mutex under
  // the state's could deadlock.
  HandOut(r.s, fd, "export of buffer " + std::to_string(q->buf_id));
  r.e->text += " -> fd=" + std::to_string(fd);
  return 0;
}

void RemoveRange(Context *c, uint64_t addr) { c->ranges.erase(addr); }

int Free(Req &r, qel_free_req *q) {
  r.e->buf_id = q->buf_id;
  r.e->text = "FREE id=" + std::to_string(q->buf_id);
  auto it = r.c->bufs.find(q->buf_id);
  if (it == r.c->bufs.end())
    return r.Bad(ENOENT, "free of unknown buffer " + std::to_string(q->buf_id));
  Buf &b = *it->second;
  // The range has to leave the table with the buffer, else its addresses would stay taken and
  // later mappings there would be refused with EEXIST.
  if (b.mapped) {
    RemoveRange(r.c, b.addr);
    b.mapped = false;
    r.e->text += " (still device-mapped: unmapped)";
  }
  // A buffer may have several on-chip mappings at different addresses, so the walk goes on after a
  // match.
  for (auto m = r.c->onchip.begin(); m != r.c->onchip.end();) {
    if (m->second.buf_id == b.id) {
      RemoveRange(r.c, m->second.addr);
      m = r.c->onchip.erase(m);
    } else {
      ++m;
    }
  }
  DropInputFence(&b);
  FailOutFences(r.c, b.id);
  // Comes last because b refers to the object this entry holds. Queued commands have their own
  // shared pointers, so the memory lives on until they let go of it.
  r.c->bufs.erase(it);
  return 0;
}

int MapOnchip(Req &r, qel_map_onchip_req *q) {
  r.e->buf_id = q->buf_id;
  r.e->text = "MAP_ONCHIP vaddr=" + Hex(q->vaddr) + " id=" + std::to_string(q->buf_id) +
              " param=" + Hex(q->param) + " pages=" + std::to_string(q->page_count);
  auto *b = Lookup(r.c, q->buf_id);
  if (!b) return r.Bad(ENOENT, "on-chip mapping of unknown buffer " + std::to_string(q->buf_id));
  if (q->page_count < 1 || q->page_count > QEL_ONCHIP_MAX_PAGES)
    return r.Bad(EINVAL, "page count " + std::to_string(q->page_count) + " outside 1..128");
  for (uint32_t i = 0; i < q->page_count; ++i)
    if (q->pages[i] >= r.c->cfg.onchip_page_count)
      return r.Bad(EINVAL, "on-chip page index " + std::to_string(q->pages[i]) +
                               " not below " + std::to_string(r.c->cfg.onchip_page_count));
  for (uint32_t i = q->page_count; i < QEL_ONCHIP_MAX_PAGES; ++i)
    if (q->pages[i] != 0) return r.Bad(EINVAL, "page index set past the count");
  // The same address, buffer and parameter continue a mapping (over 128 pages).
  for (auto &kv : r.c->onchip) {
    OnchipMap &m = kv.second;
    if (m.addr == q->vaddr && m.buf_id == q->buf_id && m.param == q->param) {
      // The first request already entered a range for the buffer's whole size, so only pages are
      // added here. 200 pages sent as 128 and then 72 end up as one map of 200.
      m.pages.insert(m.pages.end(), q->pages, q->pages + q->page_count);
      q->map_id = r.c->cfg.onchip_no_map_id ? 0 : m.map_id;
      r.e->text += " -> continues map " + std::to_string(m.map_id);
      return 0;
    }
  }
  uint64_t size = (*b)->size;
  // Plain and on-chip mappings share one table of ranges, so each is checked against both sorts.
  if (int err = CheckRange(r, q->vaddr, size, "on-chip mapping")) return err;
  OnchipMap m;
  m.map_id = r.c->next_map_id++;
  m.buf_id = q->buf_id;
  m.addr = q->vaddr;
  m.size = size;
  m.param = q->param;
  m.pages.assign(q->pages, q->pages + q->page_count);
  // The buffer's mapped flag is left alone: UNMAP does not remove this mapping, FREE does.
  r.c->ranges[q->vaddr] = Range{MappedEnd(r.c, q->vaddr, size), q->buf_id, m.map_id};
  r.c->onchip[m.map_id] = m;
  // Map ids start at 1 and a SUBMIT takes 0 as no map, so 0 can stand for an id that is not told
  // to the caller.
  q->map_id = r.c->cfg.onchip_no_map_id ? 0 : m.map_id;
  r.e->text += " -> map " + std::to_string(q->map_id);
  return 0;
}

int Map(Req &r, qel_map_req *q) {
  r.e->buf_id = q->buf_id;
  r.e->text = "MAP vaddr=" + Hex(q->vaddr) + " id=" + std::to_string(q->buf_id) +
              " access=" + Hex(q->access);
  auto *b = Lookup(r.c, q->buf_id);
  if (!b) return r.Bad(ENOENT, "map of unknown buffer " + std::to_string(q->buf_id));
  if ((*b)->mapped)
    return r.Bad(EBUSY, "buffer " + std::to_string(q->buf_id) + " is already device-mapped");
  uint32_t a = q->access;
  // Bits 0-1 and bits 2-3 form two pairs, and both bits of a pair may not be set together. 0x5
  // passes; 0x3, 0xC and 0x10 are refused.
  if ((a & ~0xFu) || (a & 3u) == 3u || (a & 0xCu) == 0xCu)
    return r.Bad(EINVAL, "invalid access word " + Hex(a));
  if (int err = CheckRange(r, q->vaddr, (*b)->size, "device mapping")) return err;
  (*b)->mapped = true;
  (*b)->addr = q->vaddr;
  (*b)->access = a;
  // Map id 0 marks a plain mapping. The start address is the key, which Unmap and Free use to find
  // the range again.
  r.c->ranges[q->vaddr] = Range{MappedEnd(r.c, q->vaddr, (*b)->size), q->buf_id, 0};
  return 0;
}

int Unmap(Req &r, qel_unmap_req *q) {
  r.e->buf_id = q->buf_id;
  r.e->text = "UNMAP id=" + std::to_string(q->buf_id);
  if (q->reserved != 0) return r.Bad(EINVAL, "reserved word not 0");
  auto *b = Lookup(r.c, q->buf_id);
  if (!b) return r.Bad(ENOENT, "unmap of unknown buffer " + std::to_string(q->buf_id));
  if (!(*b)->mapped)
    return r.Bad(EINVAL, "buffer " + std::to_string(q->buf_id) + " is not device-mapped");
  // Must run before addr is cleared below, since the range is found by that address.
  RemoveRange(r.c, (*b)->addr);
  (*b)->mapped = false;
  (*b)->addr = 0;
  return 0;
}

std::string BufStatusText(const qel_buf_status_req &q) {
  return "BUF_STATUS id=" + std::to_string(q.buf_id) +
         (q.status == QEL_BUF_STATUS_FILLED ? " FILLED" : " EMPTY") +
         " sync_fd=" + std::to_string(q.sync_fd);
}

int BufStatus(Req &r, qel_buf_status_req *q, TextFn *text) {
  r.e->buf_id = q->buf_id;
  // The text of a request that passes is built only when the log is read.
  auto bad = [&](int err, const std::string &why) {
    r.e->text = BufStatusText(*q);
    return r.Bad(err, why);
  };
  if (q->reserved != 0) return bad(EINVAL, "reserved word not 0");
  auto *b = Lookup(r.c, q->buf_id);
  if (!b) return bad(ENOENT, "status of unknown buffer " + std::to_string(q->buf_id));
  if (q->status != QEL_BUF_STATUS_EMPTY && q->status != QEL_BUF_STATUS_FILLED)
    return bad(EINVAL, "invalid status " + std::to_string(q->status));
  if (q->status == QEL_BUF_STATUS_EMPTY && q->sync_fd != -1)
    return bad(EINVAL, "EMPTY status with a sync file");
  // The sync file is duplicated before the buffer is touched, so a bad descriptor leaves the old
  // status and fence in place.
  int dup = -1;
  if (q->sync_fd != -1) {
    if (q->sync_fd < 0) return bad(EBADF, "invalid sync file descriptor");
    dup = ::fcntl(q->sync_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return bad(EBADF, "sync file descriptor is not open");
  }
  *text = [](const Event &e) {
    // Reads the record back from the event, because q points into a buffer that is gone when the
    // log is read. The lambda captures nothing, as it has to convert to the plain function pointer
    // TextFn.
    qel_buf_status_req sent;
    std::memcpy(&sent, e.in.data(), sizeof sent);
    return BufStatusText(sent);
  };
  Buf &buf = **b;
  // The old fence has to be closed before the field is overwritten below, or its descriptor would
  // leak.
  DropInputFence(&buf);
  buf.status = q->status;
  buf.producer_failed = false;  // the CPU owns the bytes now
  buf.input_fence = dup;
  if (buf.status == QEL_BUF_STATUS_FILLED) {
    // A count rather than a flag: DependencyOf stores it at submit time, so a later FILLED still
    // shows as a higher number after the buffer has gone back to EMPTY.
    ++buf.fills;
    CheckOutFences(r.c);
  }
  r.c->WakeInputs();
  return 0;
}

int Sync(Req &r, qel_sync_req *q) {
  static const char *const kOps[] = {"CREATE_OUTPUT", "MERGE_INPUTS", "RELEASE"};
  // The text is built before op and count are checked, so the lookup in kOps and the loop over the
  // entries carry their own bounds.
  r.e->text = std::string("SYNC ") + (q->op <= 2 ? kOps[q->op] : "?") +
              " count=" + std::to_string(q->count);
  for (uint32_t i = 0; i < q->count && i < QEL_SYNC_MAX_ENTRIES; ++i)
    r.e->text += (i ? "," : " ") + std::to_string(q->entries[i]);
  if (q->reserved != 0) return r.Bad(EINVAL, "reserved word not 0");
  if (q->op > QEL_SYNC_RELEASE) return r.Bad(EINVAL, "unknown sync operation");
  if (q->count > QEL_SYNC_MAX_ENTRIES) return r.Bad(EINVAL, "more than 16 entries");
  if (q->count == 0 && q->op != QEL_SYNC_RELEASE) return r.Bad(EINVAL, "no entries");
  for (uint32_t i = q->count; i < QEL_SYNC_MAX_ENTRIES; ++i)
    if (q->entries[i] != 0) return r.Bad(EINVAL, "entry set past the count");
  if (q->count) r.e->buf_id = q->entries[0];
  // The entries are descriptors for MERGE_INPUTS and buffer ids for the other two operations. All
  // are checked before anything changes, so a request with one bad entry has no partial effect.
  if (q->op == QEL_SYNC_MERGE_INPUTS) {
    for (uint32_t i = 0; i < q->count; ++i)
      if (::fcntl(static_cast<int>(q->entries[i]), F_GETFD) < 0)
        return r.Bad(EBADF, "merge of a descriptor that is not open");
  } else {
    for (uint32_t i = 0; i < q->count; ++i)
      if (!Lookup(r.c, q->entries[i]))
        return r.Bad(ENOENT, "sync of unknown buffer " + std::to_string(q->entries[i]));
  }
  // RELEASE makes no descriptor: it drops the input fence of each buffer named and fails the
  // output fences that wait for it. With no entries it succeeds and only wakes the engine.
  if (q->op == QEL_SYNC_RELEASE) {
    for (uint32_t i = 0; i < q->count; ++i) {
      DropInputFence(Lookup(r.c, q->entries[i])->get());
      FailOutFences(r.c, q->entries[i]);
    }
    r.c->WakeInputs();
    return 0;
  }
  int rd;
  FenceWriter wr;
  if (!MakeFencePipe(&rd, &wr)) return r.Refuse(EMFILE, "no descriptors");
  if (q->op == QEL_SYNC_CREATE_OUTPUT) {
    OutFence f;
    f.ids.assign(q->entries, q->entries + q->count);
    f.writer = wr;
    r.c->out_fences.push_back(f);
    // The buffers may be FILLED already, with no later status change to bring the new fence to an
    // end, so it is checked at once.
    CheckOutFences(r.c);
  } else {
    auto m = std::make_shared<MergeFence>();
    m->writer = wr;
    // Duplicates, because the caller may close its descriptors as soon as the request returns
    // while the merge still waits on them.
    for (uint32_t i = 0; i < q->count; ++i)
      m->inputs.push_back(::fcntl(static_cast<int>(q->entries[i]), F_DUPFD_CLOEXEC, 0));
    r.c->merges.push_back(m);
    // Writing to the eventfd makes the fence watcher re-read the list. The push has to come first,
    // or the watcher could look before the new merge is in it.
    uint64_t one = 1;
    (void)!::write(r.c->merge_wake_fd, &one, sizeof one);
  }
  q->fd = rd;
  // Recorded so that Live can count the descriptor until it is closed.
  HandOut(r.s, rd, q->op == QEL_SYNC_CREATE_OUTPUT ? "output fence" : "merged fence");
  r.e->text += " -> fd=" + std::to_string(rd);
  return 0;
}

int Cancel(Req &r, qel_cancel_req *q) {
  r.e->cmd_id = q->cmd_id;
  r.e->text = "CANCEL id=" + Hex(q->cmd_id) + " mask=" + Hex(q->mask);
  if (q->mask == 0) return r.Bad(EINVAL, "mask 0");
  std::vector<uint32_t> answer;
  auto &list = r.c->unanswered;
  for (auto it = list.begin(); it != list.end();) {
    Command &cmd = **it;
    // Only the bits set in mask are compared: mask 0xFFFF with cmd_id 0x2 picks both 0x2 and
    // 0x10002. Matching nothing is no error.
    if ((cmd.id & q->mask) == (q->cmd_id & q->mask)) {
      // The command leaves only the unanswered list here. It may still sit in run_queue or be
      // running, and these flags are how whoever holds it learns that it has been answered.
      cmd.answered = true;
      cmd.failed = true;
      // Positions from inputs on are the ones written. Their buffers are marked so that a later
      // SUBMIT reading them depends on a new fill and not on bytes that were never completed.
      for (size_t p = cmd.inputs; p < cmd.pos.size(); ++p) {
        cmd.pos[p].buf->producer_failed = true;
        FailOutFences(r.c, cmd.pos[p].buf->id);
      }
      answer.push_back(cmd.id);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  r.e->text += " -> " + std::to_string(answer.size()) + " cancelled";
  for (uint32_t id : answer) {
    // The response carries the id without its sequence bits, so commands that differ only there
    // are answered under the same id. The logged text keeps the full one.
    uint32_t rid = id & ~static_cast<uint32_t>(QEL_CMD_SEQ_MASK);
    SendResponseMsg(r.c, rid, -ECANCELED, 0);
    Event e;
    e.kind = Kind::Response;
    e.core = r.c->core;
    e.fd = r.c->lib_fd;
    e.cmd_id = rid;
    e.status = -ECANCELED;
    e.text = "response " + Hex(rid) + " status " + std::to_string(-ECANCELED) +
             " (cancelled " + Hex(id) + ")";
    Log(r.s, e);
  }
  // Wakes the engine whatever it is doing, since the cancelled command may be the one it waits for
  // or runs. WakeInputs would reach it only while it waits for inputs.
  r.c->Wake();
  return 0;
}

// The record's size is encoded in the request number itself, as Linux ioctl numbers do.
size_t RecordSize(unsigned long request) { return _IOC_SIZE(request); }

}  // namespace

// Maps the request number to a kind, runs the handler on a private copy of the record and copies
// that back only on success. A refused request thus leaves the caller's record as it was, even
// where a handler had begun to fill it in.
int HandleIoctl(QelEmu::State *s, Context *c, unsigned long request, void *arg, Event *e,
                TextFn *text) {
  Req r{s, c, e};
  if (c->closing) return EBADF;
  static const struct {
    uint32_t number;
    Kind kind;
  } kTable[] = {
      {QEL_IOCTL_GET_PROPS, Kind::GetProps}, {QEL_IOCTL_GET_HEAPS, Kind::GetHeaps},
      {QEL_IOCTL_ALLOC, Kind::Alloc},         {QEL_IOCTL_IMPORT, Kind::Import},
      {QEL_IOCTL_EXPORT, Kind::Export},       {QEL_IOCTL_FREE, Kind::Free},
      {QEL_IOCTL_MAP_ONCHIP, Kind::MapOnchip}, {QEL_IOCTL_MAP, Kind::Map},
      {QEL_IOCTL_UNMAP, Kind::Unmap},         {QEL_IOCTL_BUF_STATUS, Kind::BufStatus},
      {QEL_IOCTL_SYNC, Kind::Sync},           {QEL_IOCTL_CANCEL, Kind::Cancel},
  };
  Kind kind = Kind::UnknownIoctl;
  for (const auto &t : kTable)
    if (t.number == request) kind = t.kind;
  e->kind = kind;
  if (kind == Kind::UnknownIoctl) {
    e->text = "ioctl " + Hex(request);
    return r.Bad(ENOTTY, "unknown request number " + Hex(request));
  }
  if (!arg) {
    e->text = KindName(kind);
    return r.Bad(EFAULT, "null request record");
  }
  size_t size = RecordSize(request);
  const uint8_t *bytes = static_cast<const uint8_t *>(arg);
  // Kept as sent: a text built later, such as that of BUF_STATUS, is read from here.
  if (_IOC_DIR(request) & _IOC_WRITE) e->in.assign(bytes, bytes + size);
  Fault f;
  // An injected failure happens before the driver looks at the record.
  if (TakeFault(s, kind, &f)) {
    e->text = std::string(KindName(kind)) + " failed (injected)";
    e->err = f.err;
    return f.err;
  }
  // Must be at least as large as the record of each request in kTable, since the copy below takes
  // its length from the request number. The alignment lets the handlers view it as structs with
  // 64-bit fields.
  alignas(8) uint8_t rec[sizeof(qel_map_onchip_req)];
  std::memcpy(rec, arg, size);
  int err = 0;
  switch (kind) {
    case Kind::GetProps: err = GetProps(r, rec); break;
    case Kind::GetHeaps: err = GetHeaps(r, rec); break;
    case Kind::Alloc: err = Alloc(r, reinterpret_cast<qel_alloc_req *>(rec)); break;
    case Kind::Import: err = Import(r, reinterpret_cast<qel_import_req *>(rec)); break;
    case Kind::Export: err = Export(r, reinterpret_cast<qel_export_req *>(rec)); break;
    case Kind::Free: err = Free(r, reinterpret_cast<qel_free_req *>(rec)); break;
    case Kind::MapOnchip: err = MapOnchip(r, reinterpret_cast<qel_map_onchip_req *>(rec)); break;
    case Kind::Map: err = Map(r, reinterpret_cast<qel_map_req *>(rec)); break;
    case Kind::Unmap: err = Unmap(r, reinterpret_cast<qel_unmap_req *>(rec)); break;
    case Kind::BufStatus:
      err = BufStatus(r, reinterpret_cast<qel_buf_status_req *>(rec), text);
      break;
    case Kind::Sync: err = Sync(r, reinterpret_cast<qel_sync_req *>(rec)); break;
    case Kind::Cancel: err = Cancel(r, reinterpret_cast<qel_cancel_req *>(rec)); break;
    default: break;
  }
  if (err == 0) {
    // Records the driver writes back.
    bool out = (_IOC_DIR(request) & _IOC_READ) || kind == Kind::MapOnchip;
    // MAP_ONCHIP is copied back whatever direction its number states, because its handler returns
    // map_id in the record.
    if (out) std::memcpy(arg, rec, size);
    e->out.assign(rec, rec + size);
  }
  e->err = err;
  return err;
}

// ---- commands written to the device

namespace {

// The message's id and the text it carries (len bytes).
std::string CommentText(const qel_cmd_comment &m, size_t len) {
  return "COMMENT id=" + Hex(m.cmd_id) + " text='" + std::string(m.text, len) + "'";
}

// Bytes of text a comment of count bytes carries (one cut to the limit ends
// in two zero bytes).
size_t CommentTextLength(size_t count) {
  // The caller has to make sure that count is not below the header size, or the subtraction wraps.
  return count == QEL_COMMENT_MAX_SIZE ? QEL_COMMENT_MAX_TEXT : count - QEL_COMMENT_HEADER_SIZE;
}

int Comment(Req &r, const uint8_t *b, size_t count, TextFn *lazy) {
  r.e->kind = Kind::Comment;
  if (count < QEL_COMMENT_HEADER_SIZE || count > QEL_COMMENT_MAX_SIZE)
    return r.Bad(EINVAL, "comment of " + std::to_string(count) + " bytes");
  qel_cmd_comment m;
  // A short message fills only the front of the struct; zeroing it first keeps the bytes behind it
  // defined.
  std::memset(&m, 0, sizeof m);
  std::memcpy(&m, b, count);
  r.e->cmd_id = m.cmd_id;
  const size_t len = CommentTextLength(count);
  // A message of exactly the largest size is taken as cut, whether or not its text was longer.
  const bool cut = count == QEL_COMMENT_MAX_SIZE;
  // The text of a comment that passes is built only when the log is read.
  auto bad = [&](int err, const char *why) {
    r.e->text = CommentText(m, len);
    return r.Bad(err, why);
  };
  if (cut && (m.text[QEL_COMMENT_MAX_TEXT] || m.text[QEL_COMMENT_MAX_TEXT + 1]))
    return bad(EINVAL, "cut comment text not followed by two zero bytes");
  const std::string_view text(m.text, len);
  if ((m.cmd_id >> QEL_CMD_SLOT_SHIFT) != 0) return bad(EINVAL, "comment id has a slot");
  if ((m.cmd_id & QEL_CMD_SEQ_MASK) == 0) return bad(EINVAL, "comment id 0");
  if (m.reserved0 || m.reserved1) return bad(EINVAL, "reserved half-words not 0");
  if (text.find('\0') != std::string_view::npos)
    return bad(EINVAL, "NUL inside the comment text");
  constexpr std::string_view kHead = "--\n-- CNN SUBMIT: ";
  constexpr std::string_view kMid = "-- SegmentId: 0x";
  if (text.compare(0, kHead.size(), kHead) != 0)
    return bad(EINVAL, "comment does not start with the submit header");
  // Works from the event's copy of the message, since m is gone by the time the log is read.
  const TextFn passed = [](const Event &e) {
    qel_cmd_comment sent;
    std::memset(&sent, 0, sizeof sent);
    std::memcpy(&sent, e.in.data(), e.in.size());
    return CommentText(sent, CommentTextLength(e.in.size()));
  };
  // A cut text may have lost its segment id line, so only the start of it can be checked.
  if (cut) {
    *lazy = passed;
    return 0;
  }
  // The ctime text ends with its own line end.
  size_t mid = text.find(kMid, kHead.size());
  // The three tests refuse a missing segment line, one that follows the header with no time text
  // between them, and one that does not begin on a new line.
  if (mid == std::string_view::npos || mid == kHead.size() || text[mid - 1] != '\n')
    return bad(EINVAL, "comment without a segment id line");
  size_t hex = mid + kMid.size(), end = hex;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                               (text[end] >= 'a' && text[end] <= 'f')))
    ++end;
  // The compare runs to the end of the text, so nothing may follow the closing dashes. "0x1f\n--"
  // passes; with "0x1F\n--" the scan stops after the 1 and the rest does not match.
  if (end == hex || text.compare(end, std::string_view::npos, "\n--") != 0)
    return bad(EINVAL, "comment segment id is not lower-case hex followed by \"\\n--\"");
  *lazy = passed;
  return 0;
}

void ApplyCmdFaults(QelEmu::State *s, Command *cmd) {
  // Takes the state's mutex under the context's, the same order as HandOut.
  std::lock_guard<std::mutex> lock(s->mu);
  for (auto it = s->cmd_faults.begin(); it != s->cmd_faults.end();) {
    // Each armed fault counts the SUBMITs that pass the checks: n = 1 hits the next one, n = 3 the
    // third. A fault is erased once it fires, and several may fire on the same command.
    if (--it->n > 0) {
      ++it;
      continue;
    }
    switch (it->kind) {
      case CmdFaultKind::Hang: cmd->hang = true; break;
      case CmdFaultKind::Delay: cmd->delay_us = static_cast<uint32_t>(it->value); break;
      case CmdFaultKind::Id:
        cmd->rewrite_id = true;
        cmd->new_id = static_cast<uint32_t>(it->value);
        break;
      case CmdFaultKind::Status:
        cmd->force_status = true;
        // The low 32 bits are read as a signed number, so 0xFFFFFFEA becomes -22.
        cmd->status = static_cast<int32_t>(static_cast<uint32_t>(it->value));
        break;
    }
    it = s->cmd_faults.erase(it);
  }
}

// The last unanswered command that writes the buffer, if any.
std::shared_ptr<Command> LastQueuedWriter(const Context *c, const std::shared_ptr<Buf> &b) {
  // Searched from the newest back: commands run in order, so if two of them write the buffer the
  // later one decides what a reader finds. Buffers are compared as objects, not by id.
  for (auto u = c->unanswered.rbegin(); u != c->unanswered.rend(); ++u)
    for (size_t q = (*u)->inputs; q < (*u)->pos.size(); ++q)
      if ((*u)->pos[q].buf == b) return *u;
  return nullptr;
}

InputDep DependencyOf(const Context *c, const std::shared_ptr<Buf> &b) {
  InputDep d;
  d.buf = b;
  // A queued writer is looked for first because its outcome will replace whatever the buffer's
  // status and failure flag say now.
  d.writer = LastQueuedWriter(c, b);
  if (d.writer) {
    d.wait = InputDep::Wait::Writer;
  } else if (b->producer_failed) {
    // Waiting for a fill of an EMPTY buffer here could wait for ever.
    d.wait = InputDep::Wait::Failed;
    // The present count, so that only a FILLED status arriving after this SUBMIT ends the wait.
    d.fills = b->fills;
  } else if (b->status != QEL_BUF_STATUS_FILLED) {
    d.wait = InputDep::Wait::Fill;
    d.fills = b->fills;
  } else if (b->input_fence >= 0) {
    // A duplicate of its own, since the next BUF_STATUS closes the buffer's fence while this
    // command may still be waiting for it.
    d.fence = ::fcntl(b->input_fence, F_DUPFD_CLOEXEC, 0);
    if (d.fence >= 0) d.wait = InputDep::Wait::Fence;
  }
  return d;
}

// Nothing queued or running before it, no input to wait for, no injected
// behaviour and a program that never waits: the answer needs no engine.
// Keeps the program it decodes for the run that follows at once.
bool AnswersAtOnce(const QelEmu::State *s, const Context *c, Command &cmd) {
  // Has to run before the command joins unanswered; otherwise it would find itself there and each
  // SUBMIT would go to the engine.
  if (c->running || !c->run_queue.empty() || !c->unanswered.empty()) return false;
  if (cmd.hang || cmd.delay_us || cmd.rewrite_id || cmd.force_status ||
      s->response_delay_us.load())
    return false;
  for (const InputDep &d : cmd.deps)
    if (d.wait != InputDep::Wait::None) return false;
  // Left until the cheap tests have passed, as it reads the whole program. A stream that does not
  // decode may still be answered at once, as the test below looks only for waiting instructions.
  cmd.program = Decode(*cmd.cmd_buf);
  for (const Instruction &ins : cmd.program.ins)
    if (ins.op == Op::Delay || ins.op == Op::Hang) return false;
  // The returns above leave this unset even when program has been filled in, so the engine decodes
  // the stream again at its turn.
  cmd.decoded = true;
  return true;
}

// The header and the first shown positions of a SUBMIT.
std::string SubmitText(const qel_cmd_submit &m, size_t shown) {
  std::string t = "SUBMIT id=" + Hex(m.cmd_id) + " mappings=" + std::to_string(m.mapping_count) +
                  " inputs+1=" + std::to_string(m.input_count_plus1) +
                  " cmd_buf=" + std::to_string(m.cmd_buf_id) +
                  " map_id=" + std::to_string(m.onchip_map_id) + " segment_word=" +
                  Hex(m.segment_word) + " submit_word=" + Hex(m.submit_word) +
                  " workarounds=" + Hex(m.workarounds);
  for (size_t p = 0; p < shown; ++p)
    t += " [" + std::to_string(p) + ": id=" + std::to_string(m.buf_ids[p]) +
         " off=" + std::to_string(m.offsets[p]) + " size=" + std::to_string(m.sizes[p]) +
         " slot=" + std::to_string(m.slots[p]) + "]";
  return t;
}

// Checks the whole message before changing the context, so a refused SUBMIT leaves no trace in the
// queue and uses up no armed fault. An accepted one either goes back through *now, to be run by
// the writer, or joins run_queue; both kinds are listed in unanswered.
int Submit(Req &r, const uint8_t *b, size_t count, std::shared_ptr<Command> *now,
           TextFn *text) {
  r.e->kind = Kind::Submit;
  if (count != QEL_SUBMIT_SIZE)
    return r.Bad(EINVAL, "SUBMIT of " + std::to_string(count) + " bytes, expected 248");
  qel_cmd_submit m;
  std::memcpy(&m, b, sizeof m);
  r.e->cmd_id = m.cmd_id;
  // The text of a SUBMIT that passes is built only when the log is read.
  size_t shown = 0;  // positions the text lists: those checked so far
  auto bad = [&](int err, const std::string &why) {
    r.e->text = SubmitText(m, shown);
    return r.Bad(err, why);
  };
  if ((m.cmd_id & QEL_CMD_SEQ_MASK) == 0) return bad(EINVAL, "command id with low half 0");
  if (m.reserved != 0) return bad(EINVAL, "reserved half-word not 0");
  if (m.mapping_count < 2 || m.mapping_count > QEL_SUBMIT_MAX_POSITIONS)
    return bad(EINVAL, "mapping count " + std::to_string(m.mapping_count) + " outside 2..16");
  // The mapping count includes the command buffer. A count of 4 with input_count_plus1 of 3 means
  // three positions, of which 0 and 1 are read and 2 is written.
  size_t positions = m.mapping_count - 1u;
  if (m.input_count_plus1 < 1 || m.input_count_plus1 - 1u > positions)
    return bad(EINVAL, "input count " + std::to_string(m.input_count_plus1) +
                           "-1 above the positions");
  auto cmd = std::make_shared<Command>();
  cmd->id = m.cmd_id;
  cmd->inputs = m.input_count_plus1 - 1u;
  auto *cb = Lookup(r.c, m.cmd_buf_id);
  if (!cb) return bad(ENOENT, "command buffer " + std::to_string(m.cmd_buf_id) + " unknown");
  if (!(*cb)->mapped)
    return bad(EINVAL, "command buffer " + std::to_string(m.cmd_buf_id) + " not device-mapped");
  cmd->cmd_buf = *cb;
  cmd->pos.reserve(positions);
  // One bit for each slot. Slots lie in 1..positions and none repeats, so an accepted message uses
  // each of them exactly once.
  uint32_t slots_seen = 0;
  for (size_t p = 0; p < QEL_SUBMIT_MAX_POSITIONS; ++p) {
    auto at = [p] { return "position " + std::to_string(p); };
    // The loop covers the full arrays so that entries behind the count are checked to be zero.
    if (p >= positions) {
      if (m.buf_ids[p] || m.offsets[p] || m.sizes[p] || m.slots[p])
        return bad(EINVAL, at() + " set past the mapping count");
      continue;
    }
    // Raised before the checks, so a refusal's text includes the position at fault.
    shown = p + 1;
    auto *pb = Lookup(r.c, m.buf_ids[p]);
    if (!pb) return bad(ENOENT, at() + ": unknown buffer " + std::to_string(m.buf_ids[p]));
    if (!(*pb)->mapped)
      return bad(EINVAL, at() + ": buffer " + std::to_string(m.buf_ids[p]) +
                             " not device-mapped");
    // Added in 64 bits: offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 and pass.
    if (static_cast<uint64_t>(m.offsets[p]) + m.sizes[p] > (*pb)->size)
      return bad(EINVAL, at() + ": offset " + std::to_string(m.offsets[p]) + " + size " +
                             std::to_string(m.sizes[p]) + " outside buffer of " +
                             std::to_string((*pb)->size));
    if (m.slots[p] < 1 || m.slots[p] >= m.mapping_count)
      return bad(EINVAL, at() + ": register slot " + std::to_string(m.slots[p]) +
                             " outside 1.." + std::to_string(m.mapping_count - 1));
    if (slots_seen & (1u << m.slots[p]))
      return bad(EINVAL, at() + ": register slot " + std::to_string(m.slots[p]) + " repeated");
    slots_seen |= 1u << m.slots[p];
    // The shared pointer keeps the buffer's memory alive for this command even if the buffer is
    // freed before it runs.
    cmd->pos.push_back(Position{*pb, m.offsets[p], m.sizes[p], m.slots[p]});
  }
  if (m.onchip_map_id != 0 && !r.c->onchip.count(m.onchip_map_id))
    return bad(ENOENT, "unknown on-chip map id " + std::to_string(m.onchip_map_id));
  *text = [](const Event &e) {
    qel_cmd_submit sent;
    std::memcpy(&sent, e.in.data(), sizeof sent);
    return SubmitText(sent, sent.mapping_count - 1u);
  };
  // Must come before the command is added to unanswered. One that reads and writes the same buffer
  // would otherwise be found as its own writer and wait for itself.
  for (size_t p = 0; p < cmd->inputs; ++p) cmd->deps.push_back(DependencyOf(r.c, cmd->pos[p].buf));
  // Must precede AnswersAtOnce, which sends a command with injected behaviour to the engine.
  ApplyCmdFaults(r.s, cmd.get());
  if (AnswersAtOnce(r.s, r.c, *cmd)) {
    cmd->started = true;
    // Set under the context's mutex, so that a SUBMIT arriving before this command has finished is
    // queued behind it and not run beside it.
    r.c->running = true;
    *now = cmd;
  } else {
    // The engine is woken by emu_write once the mutex is released.
    r.c->run_queue.push_back(cmd);
  }
  r.c->unanswered.push_back(cmd);
  return 0;
}

}  // namespace

int HandleWrite(QelEmu::State *s, Context *c, const uint8_t *buf, size_t count, Event *e,
                std::shared_ptr<Command> *now, TextFn *text) {
  Req r{s, c, e};
  if (c->closing) return EBADF;
  if (!buf) return r.Bad(EFAULT, "null message");
  // The caller has to set e->kind before the call; the message is dispatched by that, not by its
  // bytes.
  if (e->kind == Kind::Submit) return Submit(r, buf, count, now, text);
  if (e->kind == Kind::Comment) return Comment(r, buf, count, text);
  e->text = "write of " + std::to_string(count) + " bytes";
  return r.Bad(EINVAL, "message is neither a SUBMIT nor a comment");
}

}  // namespace qelemu
