/* A sketch of a faster extractor, to measure design choices for the
 * launcher's first start; it is not the launcher and follows none of its
 * naming rules (it needs no fallback, locks or messages).
 *
 *   xunzip [-j THREADS] [-z] [-W] [-S] [-P] ZIP DEST
 *
 * Members (stored, deflate, bzip2, LZMA) are read with pread from one
 * descriptor by THREADS workers, largest first; directories are made before
 * any worker starts. Deflate goes through ISA-L (-z: zlib instead). Written
 * data is handed to write-back early with sync_file_range (-W: not), and the
 * run ends with syncfs on DEST (-S: not), as the launcher does before its
 * stamp. Members of 32 MiB or more get a writer thread beside their decoder
 * (-P: not). CRC-32 is checked for every member. */
#define _GNU_SOURCE
#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <crc.h>
#include <igzip_lib.h>
#include <lzma.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

enum { IN_BUF = 128 * 1024, OUT_BUF = 256 * 1024, WRITEBACK_EVERY = 8 << 20 };

typedef struct {
  char* name;
  uint16_t method, flags;
  uint32_t crc;
  uint64_t csize, usize, offset;
} Member;

static int zip_fd;
static const char* dest;
static Member* members;
static size_t* order;
static size_t n_members;
static atomic_size_t next_index;
static int use_zlib, early_writeback = 1;

static void die(const char* what, const char* name) {
  fprintf(stderr, "xunzip: %s %s: %s\n", what, name ? name : "", strerror(errno));
  exit(1);
}
static uint16_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
static uint32_t le32(const unsigned char* p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }

static void read_at(void* buf, size_t n, uint64_t off) {
  while (n) {
    ssize_t r = pread(zip_fd, buf, n, off);
    if (r <= 0) die("pread", NULL);
    buf = (char*)buf + r;
    n -= r;
    off += r;
  }
}

static void mkdirs(char* path) {  /* path is modified and restored */
  for (char* p = path + 1; *p; p++) {
    if (*p != '/') continue;
    *p = 0;
    if (mkdir(path, 0777) != 0 && errno != EEXIST) die("mkdir", path);
    *p = '/';
  }
  if (mkdir(path, 0777) != 0 && errno != EEXIST) die("mkdir", path);
}

static void read_directory(void) {
  struct stat st;
  fstat(zip_fd, &st);
  size_t tail = st.st_size < 65557 ? st.st_size : 65557;
  unsigned char* t = malloc(tail);
  read_at(t, tail, st.st_size - tail);
  ssize_t e = tail - 22;
  while (e >= 0 && le32(t + e) != 0x06054b50) e--;
  if (e < 0) { errno = EINVAL; die("no end of central directory", NULL); }
  n_members = le16(t + e + 10);
  uint32_t cd_size = le32(t + e + 12), cd_off = le32(t + e + 16);
  unsigned char* cd = malloc(cd_size);
  read_at(cd, cd_size, cd_off);
  members = calloc(n_members, sizeof *members);
  size_t at = 0;
  for (size_t i = 0; i < n_members; i++) {
    unsigned char* c = cd + at;
    Member* m = &members[i];
    m->flags = le16(c + 8);
    m->method = le16(c + 10);
    m->crc = le32(c + 16);
    m->csize = le32(c + 20);
    m->usize = le32(c + 24);
    m->offset = le32(c + 42);
    size_t nl = le16(c + 28);
    m->name = malloc(nl + 1);
    memcpy(m->name, c + 46, nl);
    m->name[nl] = 0;
    at += 46 + nl + le16(c + 30) + le16(c + 32);
  }
  free(cd);
  free(t);
}

static char* target_of(const Member* m) {
  char* p = malloc(strlen(dest) + strlen(m->name) + 2);
  sprintf(p, "%s/%s", dest, m->name);
  size_t n = strlen(p);
  if (n && p[n - 1] == '/') p[n - 1] = 0;
  return p;
}

typedef struct {
  unsigned char in[IN_BUF], out[OUT_BUF];
  struct inflate_state isal;
} Worker;

enum { RING = 4 };

typedef struct {
  int fd;
  const char* path;
  uint64_t written, flushed;
  uint32_t crc;
  /* Large members: a writer thread takes filled buffers off a ring, so the
   * decoder never waits for write(2). */
  int piped;
  pthread_t writer;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  unsigned char* slot[RING];
  size_t len[RING];
  unsigned head, tail; /* head: next to fill; tail: next to write */
  int done;
} Sink;

static int pipe_large = 1;

static void sink_write_nocrc(Sink* s, const unsigned char* p, size_t n);
static void sink_write(Sink* s, const unsigned char* p, size_t n) {
  s->crc = crc32_gzip_refl(s->crc, p, n);
  sink_write_nocrc(s, p, n);
}
static void sink_raw_write(Sink* s, const unsigned char* p, size_t n);
static void* writer_main(void* arg) {
  Sink* s = arg;
  for (;;) {
    pthread_mutex_lock(&s->mu);
    while (s->tail == s->head && !s->done) pthread_cond_wait(&s->cv, &s->mu);
    if (s->tail == s->head && s->done) {
      pthread_mutex_unlock(&s->mu);
      return NULL;
    }
    unsigned k = s->tail % RING;
    pthread_mutex_unlock(&s->mu);
    sink_raw_write(s, s->slot[k], s->len[k]);
    pthread_mutex_lock(&s->mu);
    s->tail++;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
  }
}
static void sink_start_pipe(Sink* s) {
  s->piped = 1;
  pthread_mutex_init(&s->mu, NULL);
  pthread_cond_init(&s->cv, NULL);
  for (int i = 0; i < RING; i++) s->slot[i] = malloc(OUT_BUF);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_create(&s->writer, &attr, writer_main, s);
}
static void sink_finish(Sink* s) {
  if (!s->piped) return;
  pthread_mutex_lock(&s->mu);
  s->done = 1;
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->mu);
  pthread_join(s->writer, NULL);
  for (int i = 0; i < RING; i++) free(s->slot[i]);
}
static void sink_write_nocrc(Sink* s, const unsigned char* p, size_t n) {
  if (!s->piped) {
    sink_raw_write(s, p, n);
    return;
  }
  pthread_mutex_lock(&s->mu);
  while (s->head - s->tail == RING) pthread_cond_wait(&s->cv, &s->mu);
  unsigned k = s->head % RING;
  pthread_mutex_unlock(&s->mu);
  memcpy(s->slot[k], p, n);
  s->len[k] = n;
  pthread_mutex_lock(&s->mu);
  s->head++;
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->mu);
}
static void sink_raw_write(Sink* s, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t w = write(s->fd, p, n);
    if (w < 0) die("write", s->path);
    p += w;
    n -= w;
    s->written += w;
  }
  if (early_writeback && s->written - s->flushed >= WRITEBACK_EVERY) {
    sync_file_range(s->fd, s->flushed, s->written - s->flushed, SYNC_FILE_RANGE_WRITE);
    s->flushed = s->written;
  }
}

static void extract(Worker* w, const Member* m) {
  unsigned char lh[30];
  read_at(lh, 30, m->offset);
  uint64_t off = m->offset + 30 + le16(lh + 26) + le16(lh + 28), left = m->csize;
  char* path = target_of(m);
  Sink s = {0};
  s.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  s.path = path;
  if (s.fd < 0) die("open", path);
  if (pipe_large && m->usize >= (32u << 20)) sink_start_pipe(&s);
#define FILL(n_)                                            \
  size_t n_ = left < IN_BUF ? left : IN_BUF;                \
  read_at(w->in, n_, off);                                  \
  off += n_;                                                \
  left -= n_;
  if (m->method == 0) {
    while (left) {
      FILL(n);
      sink_write(&s, w->in, n);
    }
  } else if (m->method == 8 && !use_zlib) {
    isal_inflate_reset(&w->isal);
    w->isal.crc_flag = ISAL_GZIP_NO_HDR;
    w->isal.avail_in = 0;
    for (;;) {
      if (!w->isal.avail_in && left) {
        FILL(n);
        w->isal.next_in = w->in;
        w->isal.avail_in = n;
      }
      w->isal.next_out = w->out;
      w->isal.avail_out = OUT_BUF;
      int r = isal_inflate(&w->isal);
      if (r != ISAL_DECOMP_OK) { errno = EIO; die("inflate", path); }
      sink_write_nocrc(&s, w->out, OUT_BUF - w->isal.avail_out);
      if (w->isal.block_state == ISAL_BLOCK_FINISH) {
        s.crc = w->isal.crc;
        break;
      }
      if (!left && !w->isal.avail_in && w->isal.avail_out) { errno = EIO; die("truncated", path); }
    }
  } else if (m->method == 8) {
    z_stream z = {0};
    inflateInit2(&z, -15);
    for (int r = Z_OK; r != Z_STREAM_END;) {
      if (!z.avail_in && left) {
        FILL(n);
        z.next_in = w->in;
        z.avail_in = n;
      }
      z.next_out = w->out;
      z.avail_out = OUT_BUF;
      r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) { errno = EIO; die("inflate", path); }
      sink_write(&s, w->out, OUT_BUF - z.avail_out);
    }
    inflateEnd(&z);
  } else if (m->method == 12) {
    bz_stream b = {0};
    BZ2_bzDecompressInit(&b, 0, 0);
    for (int r = BZ_OK; r != BZ_STREAM_END;) {
      if (!b.avail_in && left) {
        FILL(n);
        b.next_in = (char*)w->in;
        b.avail_in = n;
      }
      b.next_out = (char*)w->out;
      b.avail_out = OUT_BUF;
      r = BZ2_bzDecompress(&b);
      if (r != BZ_OK && r != BZ_STREAM_END) { errno = EIO; die("bunzip2", path); }
      sink_write(&s, w->out, OUT_BUF - b.avail_out);
    }
    BZ2_bzDecompressEnd(&b);
  } else if (m->method == 14) {
    unsigned char h[9];
    read_at(h, 9, off);
    off += 9;
    left -= 9;
    lzma_options_lzma o = {0};
    o.lc = h[4] % 9;
    o.lp = h[4] / 9 % 5;
    o.pb = h[4] / 45;
    o.dict_size = le32(h + 5);
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    o.ext_size_low = (uint32_t)m->usize;
    o.ext_size_high = (uint32_t)(m->usize >> 32);
    lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, NULL}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&z, f) != LZMA_OK) { errno = EINVAL; die("lzma", path); }
    for (lzma_ret r = LZMA_OK; r != LZMA_STREAM_END;) {
      if (!z.avail_in && left) {
        FILL(n);
        z.next_in = w->in;
        z.avail_in = n;
      }
      z.next_out = w->out;
      z.avail_out = OUT_BUF;
      r = lzma_code(&z, left || z.avail_in ? LZMA_RUN : LZMA_FINISH);
      if (r != LZMA_OK && r != LZMA_STREAM_END) { errno = EIO; die("lzma", path); }
      sink_write(&s, w->out, OUT_BUF - z.avail_out);
    }
    lzma_end(&z);
  } else {
    errno = ENOTSUP;
    die("method", path);
  }
  sink_finish(&s);
  if (s.crc != m->crc || s.written != m->usize) { errno = EILSEQ; die("crc", path); }
  if (early_writeback && s.written > s.flushed)
    sync_file_range(s.fd, s.flushed, 0, SYNC_FILE_RANGE_WRITE);
  close(s.fd);
  free(path);
}

static void* work(void* arg) {
  Worker* w = arg;
  isal_inflate_init(&w->isal);
  for (;;) {
    size_t k = atomic_fetch_add(&next_index, 1);
    if (k >= n_members) return NULL;
    extract(w, &members[order[k]]);
  }
}

static int by_size_desc(const void* a, const void* b) {
  uint64_t x = members[*(const size_t*)a].usize, y = members[*(const size_t*)b].usize;
  return x < y ? 1 : x > y ? -1 : (*(const size_t*)a > *(const size_t*)b);
}

int main(int argc, char** argv) {
  int threads = 4, do_sync = 1, opt;
  while ((opt = getopt(argc, argv, "j:zWSP")) != -1) {
    if (opt == 'P') pipe_large = 0;
    else if (opt == 'j') threads = atoi(optarg);
    else if (opt == 'z') use_zlib = 1;
    else if (opt == 'W') early_writeback = 0;
    else if (opt == 'S') do_sync = 0;
    else return 2;
  }
  if (argc - optind != 2) {
    fprintf(stderr, "usage: xunzip [-j N] [-z] [-W] [-S] [-P] ZIP DEST\n");
    return 2;
  }
  zip_fd = open(argv[optind], O_RDONLY | O_CLOEXEC);
  if (zip_fd < 0) die("open", argv[optind]);
  dest = argv[optind + 1];
  read_directory();
  /* Directories first, serially, so that workers only create files. */
  size_t files = 0;
  order = malloc(n_members * sizeof *order);
  for (size_t i = 0; i < n_members; i++) {
    char* t = target_of(&members[i]);
    size_t n = strlen(members[i].name);
    if (n && members[i].name[n - 1] == '/') {
      mkdirs(t);
    } else {
      char* slash = strrchr(t, '/');
      *slash = 0;
      mkdirs(t);
      order[files++] = i;
    }
    free(t);
  }
  size_t total = n_members;
  n_members = files;
  qsort(order, files, sizeof *order, by_size_desc);
  pthread_t tid[64];
  if (threads < 1) threads = 1;
  if (threads > 64) threads = 64;
  Worker* ws = malloc(threads * sizeof *ws);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 1; i < threads; i++) pthread_create(&tid[i], &attr, work, &ws[i]);
  work(&ws[0]);
  for (int i = 1; i < threads; i++) pthread_join(tid[i], NULL);
  if (do_sync) {
    int d = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || syncfs(d) != 0) die("syncfs", dest);
    close(d);
  }
  (void)total;
  return 0;
}
