// A test plugin for the extension points. What it answers comes from files
// the tests put in its data folder, so that one module can play every part:
// a panel, a translation, a hook, a settings receiver, a preview and a
// comparison provider.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_guest.h"

// The whole file, or the fallback text when it cannot be read.
static int64_t file_or(const char* path, const char* fallback) {
  FILE* file = fopen(path, "rb");
  if (!file) return text(fallback);
  static char buffer[65536];
  size_t n = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  return pack(buffer, (uint32_t)n);
}

static void save(const char* path, const void* data, size_t length) {
  FILE* file = fopen(path, "wb");
  if (!file) return;
  fwrite(data, 1, length, file);
  fclose(file);
}

EXPORT(render_panel) int64_t render_panel(void) {
  ready();
  return file_or("/data/panel.html", "no panel");
}

EXPORT(get_translations) int64_t get_translations(uint8_t* lang, uint32_t length) {
  ready();
  char path[64];
  snprintf(path, sizeof path, "/data/%.*s.json", (int)(length < 16 ? length : 16), (const char*)lang);
  return file_or(path, "{}");
}

// Copies what the project's engine data holds at probe.txt, if it is visible.
EXPORT(on_save_point) void on_save_point(void) {
  ready();
  FILE* probe = fopen("/zarn-data/probe.txt", "rb");
  char buffer[256] = "no engine data";
  size_t n = strlen(buffer);
  if (probe) {
    n = fread(buffer, 1, sizeof buffer, probe);
    fclose(probe);
  }
  save("/data/seen.txt", buffer, n);
}

EXPORT(configure) int64_t configure(uint8_t* input, uint32_t length) {
  ready();
  save("/data/config.json", input, length);
  return file_or("/data/configure-reply.json", "{\"ok\":true}");
}

EXPORT(extract_preview) int64_t extract_preview(uint8_t* input, uint32_t length) {
  ready();
  char* out = malloc(length + 8);
  memcpy(out, "preview:", 8);
  memcpy(out + 8, input, length);
  return pack(out, length + 8);
}

static uint32_t le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | (uint32_t)at[3] << 24; }

static void be32(uint8_t* at, uint32_t value) {
  at[0] = value >> 24;
  at[1] = value >> 16;
  at[2] = value >> 8;
  at[3] = value;
}

// Describes the two sides' sizes and answers a 1x1 PNG header; for the
// language "bad" it answers something too short to be a result. The frame
// is three blocks, each a 32-bit little-endian length and its bytes.
EXPORT(compare) int64_t compare(uint8_t* frame, uint32_t length) {
  ready();
  if (length >= 7 && le32(frame) == 3 && memcmp(frame + 4, "bad", 3) == 0) return text("ab");
  uint32_t sizes[3] = {0, 0, 0};
  uint32_t at = 0;
  for (int i = 0; i < 3 && at + 4 <= length; i++) {
    sizes[i] = le32(frame + at);
    at += 4 + sizes[i];
  }
  char description[96];
  int n = snprintf(description, sizeof description, "left %u bytes, right %u bytes", sizes[1], sizes[2]);
  static uint8_t out[256];
  out[0] = (uint8_t)n;
  out[1] = out[2] = out[3] = 0;
  memcpy(out + 4, description, (size_t)n);
  uint8_t* png = out + 4 + n;
  memcpy(png, "\x89PNG\r\n\x1a\n", 8);
  be32(png + 8, 13);
  memcpy(png + 12, "IHDR", 4);
  be32(png + 16, 1);
  be32(png + 20, 1);
  memset(png + 24, 0, 9);
  return pack(out, (uint32_t)(4 + n + 33));
}
