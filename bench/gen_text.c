/* Writes NBYTES of deterministic pseudo-random English-like text to standard
 * output: words drawn with a skewed (roughly Zipf) distribution from a
 * vocabulary built from syllables, in lines of 40 to 110 characters. The
 * same SEED gives the same bytes on every machine. It compresses about as
 * well as prose does (deflate: roughly 1/3), unlike zeros or random bytes.
 *
 *   gen_text SEED NBYTES
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { VOCAB = 8192 };

static uint64_t state;

static uint64_t next(void) {  /* xorshift64* */
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gen_text SEED NBYTES\n");
    return 2;
  }
  state = strtoull(argv[1], NULL, 10) * 0x9E3779B97F4A7C15ULL + 1;
  long long remaining = strtoll(argv[2], NULL, 10);

  static const char* syl[] = {"ka", "lo", "men", "ra", "ti", "su", "de", "an", "or", "vi",
                              "pel", "qu", "ster", "in", "ex", "mo", "tra", "ne", "ul", "sa",
                              "ge", "ron", "ba", "ci", "fe", "ho", "ju", "li", "no", "pe"};
  static char words[VOCAB][24];
  for (int i = 0; i < VOCAB; i++) {
    int n = 1 + (int)(next() % 4);
    words[i][0] = 0;
    for (int j = 0; j < n; j++) strcat(words[i], syl[next() % (sizeof syl / sizeof *syl)]);
  }

  static char buf[1 << 16];
  size_t used = 0;
  int line = 0, limit = 40 + (int)(next() % 70);
  while (remaining > 0) {
    /* u^3 skews towards low ranks: a few words are very common. */
    double u = (double)(next() >> 11) / 9007199254740992.0;
    const char* w = words[(int)(u * u * u * VOCAB)];
    size_t len = strlen(w);
    if (used + len + 2 > sizeof buf) {
      size_t n = used < (size_t)remaining ? used : (size_t)remaining;
      fwrite(buf, 1, n, stdout);
      remaining -= (long long)n;
      used = 0;
      if (remaining <= 0) break;
    }
    memcpy(buf + used, w, len);
    used += len;
    line += (int)len + 1;
    if (line >= limit) {
      buf[used++] = (next() % 8 == 0) ? '.' : ',';
      buf[used++] = '\n';
      line = 0;
      limit = 40 + (int)(next() % 70);
    } else {
      buf[used++] = ' ';
    }
  }
  if (remaining > 0 && used > 0) fwrite(buf, 1, used < (size_t)remaining ? used : (size_t)remaining, stdout);
  return ferror(stdout) ? 1 : 0;
}
