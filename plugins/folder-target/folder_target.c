// A backup target that keeps its objects in its own data folder: a test and
// reference target, so that cloud backups and restores run for real without
// a cloud service. Several instances may work on one folder at once (two
// applications linking their plugins' data folders to one directory): every
// file is written under a temporary name and renamed into place, so no
// instance ever reads half a record.
//
// /data/objects/<parent>/<handle>.rec  the entry's record
// /data/objects/<parent>/<handle>.bin  a file's content
// /data/objects/<handle>/              a folder's children
// /data/where/<handle>                 the parent of an entry
// /data/names/<parent>/...             an index of a folder's names (below)
// /data/authorized                     present while "signed in"
// /data/faults                         injected faults, lines of key=value:
//   fail=N        the next N storage calls fail
//   error=TEXT    their error text (default "http request failed: injected fault")
//   html=STATUS   their error is an HTML error page with that status instead
//   no_modified_time=1  entries are listed without modified times
//   full=1        every write fails as on a full file system (ENOSPC)
//
// A full file system (ENOSPC) or a used-up quota (EDQUOT) is answered as the
// storage being full ("cloudStorageFull::…"), which no retry mends.
//
// Built twice: with FOLDER_PROPS 1 folders keep props of their own, with 0
// they have none and the host keeps folder metadata in "_meta" files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef FOLDER_PROPS
#define FOLDER_PROPS 1
#endif

#define EXPORT(name) __attribute__((export_name(#name)))

extern void _initialize(void);

static void ready(void) {
  static int done;
  if (!done) {
    done = 1;
    _initialize();
  }
}

EXPORT(alloc) void* alloc(uint32_t length) {
  ready();
  return malloc(length ? length : 1);
}

static int64_t pack(const void* address, uint32_t length) {
  return (int64_t)(((uint64_t)(uintptr_t)address << 32) | length);
}

// ---- growable text -------------------------------------------------------

typedef struct {
  char* data;
  size_t length;
  size_t capacity;
} Text;

static void text_reserve(Text* t, size_t more) {
  if (t->length + more + 1 <= t->capacity) return;
  size_t capacity = t->capacity ? t->capacity : 256;
  while (capacity < t->length + more + 1) capacity *= 2;
  t->data = realloc(t->data, capacity);
  t->capacity = capacity;
}

static void text_add(Text* t, const char* bytes, size_t length) {
  text_reserve(t, length);
  memcpy(t->data + t->length, bytes, length);
  t->length += length;
  t->data[t->length] = 0;
}

static void text_str(Text* t, const char* s) { text_add(t, s, strlen(s)); }

// Numbers are written by hand: the interpreted printf costs more than the
// rest of a listing.
// Writes the value's decimal digits, at least `width` of them.
static char* put_digits(char* out, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

static void text_number(Text* t, long long value) {
  char buffer[24];
  char* at = buffer;
  if (value < 0) *at++ = '-';
  // Negated as unsigned, so the smallest value has digits too.
  at = put_digits(at, value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value, 1);
  text_add(t, buffer, (size_t)(at - buffer));
}

// Lower-case hex of the bytes, ended by a NUL.
static void hex_bytes(char* out, const uint8_t* bytes, int count) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * count] = 0;
}


static void text_json_string(Text* t, const char* s) {
  text_add(t, "\"", 1);
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    char escaped[8];
    if (*p == '"' || *p == '\\') {
      escaped[0] = '\\';
      escaped[1] = (char)*p;
      text_add(t, escaped, 2);
    } else if (*p < 0x20) {
      snprintf(escaped, sizeof escaped, "\\u%04x", *p);
      text_add(t, escaped, 6);
    } else {
      text_add(t, (const char*)p, 1);
    }
  }
  text_add(t, "\"", 1);
}

static int64_t reply(Text* t) { return pack(t->data, (uint32_t)t->length); }

// ---- a small JSON reader for the host's argument objects -----------------

typedef struct Props {
  int count;
  char** keys;
  char** values;  // NULL for a JSON null
} Props;

enum { J_NONE, J_NULL, J_BOOL, J_NUMBER, J_STRING, J_OBJECT };

typedef struct {
  int type;
  int boolean;
  long long number;
  char* string;
  Props object;  // an object of strings and nulls
} JValue;

typedef struct {
  const char* at;
  const char* end;
  int failed;
} Reader;

static void skip_blanks(Reader* r) {
  while (r->at < r->end && (*r->at == ' ' || *r->at == '\n' || *r->at == '\r' || *r->at == '\t')) r->at++;
}

static void put_utf8(Text* t, unsigned code) {
  char b[4];
  if (code < 0x80) {
    b[0] = (char)code;
    text_add(t, b, 1);
  } else if (code < 0x800) {
    b[0] = (char)(0xC0 | (code >> 6));
    b[1] = (char)(0x80 | (code & 0x3F));
    text_add(t, b, 2);
  } else if (code < 0x10000) {
    b[0] = (char)(0xE0 | (code >> 12));
    b[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    b[2] = (char)(0x80 | (code & 0x3F));
    text_add(t, b, 3);
  } else {
    b[0] = (char)(0xF0 | (code >> 18));
    b[1] = (char)(0x80 | ((code >> 12) & 0x3F));
    b[2] = (char)(0x80 | ((code >> 6) & 0x3F));
    b[3] = (char)(0x80 | (code & 0x3F));
    text_add(t, b, 4);
  }
}

static unsigned read_hex4(Reader* r) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (r->at >= r->end) {
      r->failed = 1;
      return 0;
    }
    char c = *r->at++;
    value <<= 4;
    if (c >= '0' && c <= '9') value |= (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f') value |= (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= (unsigned)(c - 'A' + 10);
    else r->failed = 1;
  }
  return value;
}

static char* read_string(Reader* r) {
  Text out = {0};
  text_reserve(&out, 0);
  out.data[0] = 0;
  if (r->at >= r->end || *r->at != '"') {
    r->failed = 1;
    return out.data;
  }
  r->at++;
  while (r->at < r->end && *r->at != '"') {
    char c = *r->at++;
    if (c != '\\') {
      text_add(&out, &c, 1);
      continue;
    }
    if (r->at >= r->end) break;
    char e = *r->at++;
    switch (e) {
      case 'n': text_add(&out, "\n", 1); break;
      case 't': text_add(&out, "\t", 1); break;
      case 'r': text_add(&out, "\r", 1); break;
      case 'b': text_add(&out, "\b", 1); break;
      case 'f': text_add(&out, "\f", 1); break;
      case 'u': {
        unsigned code = read_hex4(r);
        if (code >= 0xD800 && code < 0xDC00 && r->end - r->at >= 6 && r->at[0] == '\\' && r->at[1] == 'u') {
          r->at += 2;
          unsigned low = read_hex4(r);
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(&out, code);
        break;
      }
      default: text_add(&out, &e, 1);
    }
  }
  if (r->at >= r->end) r->failed = 1;
  else r->at++;
  return out.data;
}

static int literal(Reader* r, const char* word) {
  size_t n = strlen(word);
  if ((size_t)(r->end - r->at) < n || memcmp(r->at, word, n) != 0) return 0;
  r->at += n;
  return 1;
}

static void props_add(Props* p, char* key, char* value) {
  p->keys = realloc(p->keys, sizeof(char*) * (size_t)(p->count + 1));
  p->values = realloc(p->values, sizeof(char*) * (size_t)(p->count + 1));
  p->keys[p->count] = key;
  p->values[p->count] = value;
  p->count++;
}

static JValue read_value(Reader* r, int depth);

// Reads an object; `into` gets its members as (key, value) when given.
static void read_object(Reader* r, int depth, char*** keys, JValue** values, int* count) {
  r->at++;  // {
  skip_blanks(r);
  if (r->at < r->end && *r->at == '}') {
    r->at++;
    return;
  }
  while (!r->failed) {
    skip_blanks(r);
    char* key = read_string(r);
    skip_blanks(r);
    if (r->at >= r->end || *r->at != ':') {
      r->failed = 1;
      return;
    }
    r->at++;
    JValue value = read_value(r, depth + 1);
    *keys = realloc(*keys, sizeof(char*) * (size_t)(*count + 1));
    *values = realloc(*values, sizeof(JValue) * (size_t)(*count + 1));
    (*keys)[*count] = key;
    (*values)[*count] = value;
    (*count)++;
    skip_blanks(r);
    if (r->at < r->end && *r->at == ',') {
      r->at++;
      continue;
    }
    if (r->at < r->end && *r->at == '}') {
      r->at++;
      return;
    }
    r->failed = 1;
  }
}

static JValue read_value(Reader* r, int depth) {
  JValue v = {0};
  skip_blanks(r);
  if (r->at >= r->end || depth > 4) {
    r->failed = 1;
    return v;
  }
  char c = *r->at;
  if (c == '"') {
    v.type = J_STRING;
    v.string = read_string(r);
  } else if (c == '{') {
    v.type = J_OBJECT;
    char** keys = NULL;
    JValue* values = NULL;
    int count = 0;
    read_object(r, depth, &keys, &values, &count);
    for (int i = 0; i < count; ++i) props_add(&v.object, keys[i], values[i].type == J_STRING ? values[i].string : NULL);
  } else if (literal(r, "true")) {
    v.type = J_BOOL;
    v.boolean = 1;
  } else if (literal(r, "false")) {
    v.type = J_BOOL;
  } else if (literal(r, "null")) {
    v.type = J_NULL;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    v.type = J_NUMBER;
    char* stop = NULL;
    v.number = strtoll(r->at, &stop, 10);
    r->at = stop;
    while (r->at < r->end && (*r->at == '.' || *r->at == 'e' || *r->at == 'E' || *r->at == '+' || *r->at == '-' ||
                              (*r->at >= '0' && *r->at <= '9')))
      r->at++;
  } else {
    r->failed = 1;
  }
  return v;
}

typedef struct {
  int count;
  char** keys;
  JValue* values;
  int failed;
} Args;

static Args parse_args(const uint8_t* input, uint32_t length) {
  Args args = {0};
  Reader r = {(const char*)input, (const char*)input + length, 0};
  skip_blanks(&r);
  if (r.at < r.end && *r.at == '{') read_object(&r, 0, &args.keys, &args.values, &args.count);
  else r.failed = 1;
  args.failed = r.failed;
  return args;
}

static const JValue* arg(const Args* args, const char* key) {
  for (int i = args->count - 1; i >= 0; --i)
    if (strcmp(args->keys[i], key) == 0) return &args->values[i];
  return NULL;
}

static const char* arg_string(const Args* args, const char* key) {
  const JValue* v = arg(args, key);
  return v && v->type == J_STRING ? v->string : NULL;
}

// ---- files ---------------------------------------------------------------

static char* path_of(const char* a, const char* b, const char* c) {
  Text t = {0};
  text_str(&t, a);
  if (b) text_str(&t, b);
  if (c) text_str(&t, c);
  return t.data;
}

static int read_whole(const char* path, Text* out, size_t reserve_front) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  size_t size = (size_t)st.st_size;
  // Exactly what it takes, not doubled: a whole chunk doubled would grow the
  // memory past what the host keeps reserved between calls, and every
  // download would be handed fresh pages to fault in.
  if (out->capacity < reserve_front + size + 1) {
    out->data = realloc(out->data, reserve_front + size + 1);
    out->capacity = reserve_front + size + 1;
  }
  out->length = reserve_front;
  while (out->length < reserve_front + size) {
    ssize_t n = read(fd, out->data + out->length, reserve_front + size - out->length);
    if (n <= 0) break;
    out->length += (size_t)n;
  }
  close(fd);
  out->data[out->length] = 0;
  return out->length == reserve_front + size ? 0 : -1;
}

// Set while the faults ask every write to fail as on a full file system.
static int faults_full;

static int refused_as_full(void) {
  if (!faults_full) return 0;
  errno = ENOSPC;
  return 1;
}

static void random_hex(char* out, int bytes) {
  uint8_t buffer[16];
  getentropy(buffer, (size_t)bytes);
  hex_bytes(out, buffer, bytes);
}

// Removes a temporary file after a failure, keeping the failure's errno.
static int drop_temp(const char* temp) {
  int failure = errno;
  unlink(temp);
  errno = failure;
  return -1;
}

// Writes the bytes under a temporary name beside `path` and renames it over.
// A failure leaves errno as the failing call set it.
static int write_atomically(const char* path, const void* bytes, size_t length) {
  if (refused_as_full()) return -1;
  char suffix[40] = ".tmp-";
  random_hex(suffix + 5, 8);
  char* temp = path_of(path, suffix, NULL);
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return -1;
  const char* at = bytes;
  size_t left = length;
  while (left > 0) {
    ssize_t n = write(fd, at, left);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      int failure = errno;
      close(fd);
      errno = failure;
      return drop_temp(temp);
    }
    at += n;
    left -= (size_t)n;
  }
  if (close(fd) != 0) return drop_temp(temp);
  if (rename(temp, path) != 0) return drop_temp(temp);
  return 0;
}

static long long mtime_ns(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

static void format_time(Text* t, long long ns) {
  long long ms = ns / 1000000;
  long long days = ms / 86400000, rest = ms % 86400000;
  long long z = days + 719468, era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2);
  char buffer[32];
  char* at = buffer;
  *at++ = '"';
  at = put_digits(at, year, 4);
  *at++ = '-';
  at = put_digits(at, month, 2);
  *at++ = '-';
  at = put_digits(at, day, 2);
  *at++ = 'T';
  at = put_digits(at, rest / 3600000, 2);
  *at++ = ':';
  at = put_digits(at, rest / 60000 % 60, 2);
  *at++ = ':';
  at = put_digits(at, rest / 1000 % 60, 2);
  *at++ = '.';
  at = put_digits(at, rest % 1000, 3);
  *at++ = 'Z';
  *at++ = '"';
  text_add(t, buffer, (size_t)(at - buffer));
}

// ---- entries -------------------------------------------------------------

typedef struct {
  char* handle;
  char* parent;
  int folder;
  long long size;      // -1 for a folder
  long long created;   // ns, from the host's file time after the first write
  char* name;
  Props props;
  int has_props;
} Entry;

static void props_json(Text* t, const Props* p) {
  text_str(t, "{");
  int first = 1;
  for (int i = 0; i < p->count; ++i) {
    if (!p->values[i]) continue;
    if (!first) text_str(t, ",");
    first = 0;
    text_json_string(t, p->keys[i]);
    text_str(t, ":");
    text_json_string(t, p->values[i]);
  }
  text_str(t, "}");
}

static char* record_path(const char* parent, const char* handle, const char* ext) {
  Text t = {0};
  text_str(&t, "/data/objects/");
  text_str(&t, parent);
  text_str(&t, "/");
  text_str(&t, handle);
  text_str(&t, ext);
  return t.data;
}

static int save_record(const Entry* e) {
  Text t = {0};
  text_str(&t, e->handle);
  text_str(&t, "\n");
  text_str(&t, e->parent);
  text_str(&t, "\n");
  text_number(&t, e->folder);
  text_str(&t, "\n");
  text_number(&t, e->size);
  text_str(&t, "\n");
  text_number(&t, e->created);
  text_str(&t, "\n");
  text_json_string(&t, e->name);
  text_str(&t, "\n");
  if (e->has_props) props_json(&t, &e->props);
  else text_str(&t, "null");
  text_str(&t, "\n");
  return write_atomically(record_path(e->parent, e->handle, ".rec"), t.data, t.length);
}

static char* next_line(char** at) {
  char* start = *at;
  char* newline = strchr(start, '\n');
  if (!newline) return NULL;
  *newline = 0;
  *at = newline + 1;
  return start;
}

static int parse_record(char* text, Entry* e) {
  memset(e, 0, sizeof *e);
  char* at = text;
  char* handle = next_line(&at);
  char* parent = next_line(&at);
  char* folder = next_line(&at);
  char* size = next_line(&at);
  char* created = next_line(&at);
  char* name = next_line(&at);
  char* props = next_line(&at);
  if (!props) return -1;
  e->handle = handle;
  e->parent = parent;
  e->folder = atoi(folder);
  e->size = atoll(size);
  e->created = atoll(created);
  Reader r = {name, name + strlen(name), 0};
  e->name = read_string(&r);
  if (strcmp(props, "null") != 0) {
    Reader pr = {props, props + strlen(props), 0};
    JValue v = read_value(&pr, 0);
    e->props = v.object;
    e->has_props = 1;
  }
  return 0;
}

static int load_record(const char* parent, const char* handle, Entry* e) {
  Text t = {0};
  if (read_whole(record_path(parent, handle, ".rec"), &t, 0) != 0) return -1;
  return parse_record(t.data, e);
}

static char* parent_of(const char* handle) {
  Text t = {0};
  if (read_whole(path_of("/data/where/", handle, NULL), &t, 0) != 0) return NULL;
  return t.data;
}

// The entry of a handle, or -1 when it does not exist.
static int find_entry(const char* handle, Entry* e) {
  if (!handle || strchr(handle, '/') || handle[0] == '.' || !handle[0]) return -1;
  char* parent = parent_of(handle);
  if (!parent) return -1;
  return load_record(parent, handle, e);
}

// ---- the name index ------------------------------------------------------
//
// Looking a name up would otherwise read every record of the folder. The
// index is an addition beside the records, never the truth: earlier builds
// neither read nor keep it, so it is trusted only while it is known to hold
// every entry of the folder.
//
// /data/names/<parent>/<key>/<handle>  an empty file: the entry <handle> was
//                                      given a name whose key is <key>
// /data/names/<parent>/complete        the folder's modified time (ns) when
//                                      the index last held all its entries
//
// The index is trusted while the folder's modified time is the one in
// "complete": a record written, renamed in or removed by anyone moves that
// time. Every change made here adds the entry's index file before the record
// appears, and moves "complete" along only when the index was trusted
// before; a lookup in an untrusted folder reads every record, as before, and
// makes the index anew. Index files of renamed or removed entries may stay
// behind (a crash, an earlier build): a lookup checks every hit against its
// record, and never removes one, as it could be another instance's entry
// whose record is about to appear.

static char* index_folder(const char* parent) { return path_of("/data/names/", parent, NULL); }

// The key of a name: 64-bit FNV-1a of its bytes, in hex.
static char* name_key_folder(const char* parent, const char* name) {
  uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char* p = (const unsigned char*)name; *p; ++p) hash = (hash ^ *p) * 1099511628211ULL;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = (uint8_t)(hash >> (56 - 8 * i));
  char key[18] = "/";
  hex_bytes(key + 1, bytes, 8);
  return path_of("/data/names/", parent, key);
}

static long long folder_time(const char* parent) { return mtime_ns(path_of("/data/objects/", parent, NULL)); }

static long long index_complete_time(const char* parent) {
  Text t = {0};
  if (read_whole(path_of("/data/names/", parent, "/complete"), &t, 0) != 0) return -1;
  return atoll(t.data);
}

// The index folders are made when a write finds them missing, not before
// every write: each call into the host costs more than the write it guards.
static void index_mark_complete(const char* parent, long long folder_ns) {
  if (folder_ns < 0) return;
  Text number = {0};
  text_number(&number, folder_ns);
  char* path = path_of("/data/names/", parent, "/complete");
  if (write_atomically(path, number.data, number.length) == 0) return;
  mkdir("/data/names", 0755);
  mkdir(index_folder(parent), 0755);
  write_atomically(path, number.data, number.length);
}

static int index_trusted(const char* parent) {
  long long now = folder_time(parent);
  return now >= 0 && index_complete_time(parent) == now;
}

// 0 once the entry is indexed. An entry left out of a trusted index would
// be missing from every lookup: whoever meets a failure here (a full file
// system) must not mark the index complete.
static int index_add(const char* parent, const char* name, const char* handle) {
  char* key = name_key_folder(parent, name);
  char* path = path_of(key, "/", handle);
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  // Another instance removing the last entry of the key takes its folder
  // away between our mkdir and open, so the folder is made again.
  for (int attempt = 0; fd < 0 && attempt < 4; ++attempt) {
    mkdir("/data/names", 0755);
    mkdir(index_folder(parent), 0755);
    mkdir(key, 0755);
    fd = open(path, O_WRONLY | O_CREAT, 0644);
  }
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

static void index_remove(const char* parent, const char* name, const char* handle) {
  char* key = name_key_folder(parent, name);
  unlink(path_of(key, "/", handle));
  rmdir(key);  // only when it was the last of its key
}

// Removes the files of a folder, and the folder when that emptied it.
static int remove_files_and_folder(const char* folder) {
  DIR* dir = opendir(folder);
  struct dirent* item;
  while (dir && (item = readdir(dir)))
    if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) unlink(path_of(folder, "/", item->d_name));
  if (dir) closedir(dir);
  return rmdir(folder);
}

// Removes a folder's whole index, with what interrupted writes left in it.
// A listing may skip names removed under it, so it goes round again.
static void index_drop(const char* parent) {
  char* folder = index_folder(parent);
  for (int pass = 0; pass < 4; ++pass) {
    DIR* dir = opendir(folder);
    if (!dir) return;
    struct dirent* item;
    while ((item = readdir(dir))) {
      if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
      char* path = path_of(folder, "/", item->d_name);
      if (unlink(path) != 0) remove_files_and_folder(path);
    }
    closedir(dir);
    if (rmdir(folder) == 0) return;
  }
}

// A change to a folder's entries, between change_begin and change_end.
typedef struct {
  const char* parent;
  int trusted;
} Change;

static Change change_begin(const char* parent) { return (Change){parent, index_trusted(parent)}; }

static void change_end(Change change) {
  if (change.trusted) index_mark_complete(change.parent, folder_time(change.parent));
}

// ---- entries by handle and name -----------------------------------------

// Whether the handle names a folder that children can go in.
static int is_folder_handle(const char* handle) {
  if (handle && strcmp(handle, "root") == 0) {
    mkdir("/data/objects", 0755);
    // A root made just now holds nothing, so its index is complete.
    if (mkdir("/data/objects/root", 0755) == 0) index_mark_complete("root", folder_time("root"));
    return 1;
  }
  Entry e;
  return find_entry(handle, &e) == 0 && e.folder;
}

static int by_name_then_handle(const void* a, const void* b) {
  const Entry* x = a;
  const Entry* y = b;
  int c = strcmp(x->name, y->name);
  return c ? c : strcmp(x->handle, y->handle);
}

// ---- children ------------------------------------------------------------

static void add_entry(Entry** list, int* count, int* capacity, Entry e) {
  if (*count == *capacity) {
    *capacity = *capacity ? *capacity * 2 : 64;
    *list = realloc(*list, sizeof(Entry) * (size_t)*capacity);
  }
  (*list)[(*count)++] = e;
}

// The entries the index names for `name`, each checked against its record.
static Entry* indexed_children(const char* parent, const char* name, int* count) {
  Entry* list = NULL;
  int capacity = 0;
  char* key = name_key_folder(parent, name);
  DIR* dir = opendir(key);
  struct dirent* item;
  while (dir && (item = readdir(dir))) {
    if (item->d_name[0] == '.') continue;
    Entry e;
    if (load_record(parent, item->d_name, &e) != 0) continue;
    if (strcmp(e.name, name) != 0 || strcmp(e.parent, parent) != 0) continue;
    add_entry(&list, count, &capacity, e);
  }
  if (dir) closedir(dir);
  return list;
}

// Every record of the folder (only those called `name` when it is given),
// making the folder's index on the way when `reindex` is set.
static Entry* scanned_children(const char* parent, const char* name, int reindex, int* count) {
  long long scanned_at = folder_time(parent);
  char* folder = path_of("/data/objects/", parent, NULL);
  DIR* dir = opendir(folder);
  if (!dir) return NULL;
  Entry* list = NULL;
  int capacity = 0;
  int indexed = 1;
  struct dirent* item;
  while ((item = readdir(dir))) {
    size_t n = strlen(item->d_name);
    if (n < 5 || strcmp(item->d_name + n - 4, ".rec") != 0) continue;
    Text t = {0};
    if (read_whole(path_of(folder, "/", item->d_name), &t, 0) != 0) continue;
    Entry e;
    if (parse_record(t.data, &e) != 0) continue;
    if (reindex && index_add(parent, e.name, e.handle) != 0) indexed = 0;
    if (!name || strcmp(e.name, name) == 0) add_entry(&list, count, &capacity, e);
  }
  closedir(dir);
  // A record that arrived during the scan moved the folder's time: the
  // index then stays untrusted until the next scan.
  if (reindex && indexed) index_mark_complete(parent, scanned_at);
  return list;
}

// The children of a folder (only those called `name` when it is given), in
// the stable order of every listing. Lookups by name are the common case in
// big folders: the index answers them without reading the other records.
static Entry* children(const char* parent, const char* name, int* count) {
  *count = 0;
  int trusted = index_trusted(parent);
  Entry* list = name && trusted ? indexed_children(parent, name, count) : scanned_children(parent, name, !trusted, count);
  if (*count > 1) qsort(list, (size_t)*count, sizeof(Entry), by_name_then_handle);
  return list;
}

static int faults_hide_modified_time;

static void entry_json(Text* t, const Entry* e) {
  text_str(t, "{\"handle\":");
  text_json_string(t, e->handle);
  text_str(t, ",\"name\":");
  text_json_string(t, e->name);
  text_str(t, e->folder ? ",\"is_folder\":true" : ",\"is_folder\":false");
  if (e->folder) {
    text_str(t, ",\"size\":null");
  } else {
    text_str(t, ",\"size\":\"");
    text_number(t, e->size);
    text_str(t, "\"");
  }
  long long modified = mtime_ns(record_path(e->parent, e->handle, e->folder ? ".rec" : ".bin"));
  text_str(t, ",\"modified_time\":");
  if (faults_hide_modified_time || modified < 0) text_str(t, "null");
  else format_time(t, modified);
  text_str(t, ",\"created_time\":");
  format_time(t, e->created);
  text_str(t, ",\"props\":");
  if (e->has_props) props_json(t, &e->props);
  else text_str(t, "null");
  text_str(t, "}");
}

static int64_t ok_entry(const Entry* e) {
  Text t = {0};
  text_str(&t, "{\"ok\":true,\"entry\":");
  entry_json(&t, e);
  text_str(&t, "}");
  return reply(&t);
}

static int64_t error_reply(const char* message) {
  Text t = {0};
  text_str(&t, "{\"ok\":false,\"error\":");
  text_json_string(&t, message);
  text_str(&t, "}");
  return reply(&t);
}

// The reply of a write that failed: the storage being full where the file
// system said so, else the message.
static int64_t write_failed(const char* message) {
  if (errno == ENOSPC) return error_reply("cloudStorageFull::no space is left on the folder target's file system");
  if (errno == EDQUOT) return error_reply("cloudStorageFull::the folder target's disk quota is used up");
  return error_reply(message);
}

static int64_t ok_only(void) {
  Text t = {0};
  text_str(&t, "{\"ok\":true}");
  return reply(&t);
}

// ---- faults --------------------------------------------------------------

// The error the next call must fail with, or NULL; counts the call.
static char* injected_fault(void) {
  Text t = {0};
  faults_hide_modified_time = 0;
  faults_full = 0;
  if (read_whole("/data/faults", &t, 0) != 0) return NULL;
  long fail = 0;
  char* error = NULL;
  char* html = NULL;
  int full = 0;
  Text rest = {0};
  text_str(&rest, "");
  char* at = t.data;
  char* line;
  while ((line = next_line(&at)) || (*at && (line = at, at += strlen(at), 1))) {
    if (strncmp(line, "fail=", 5) == 0) {
      fail = atol(line + 5);
      continue;
    }
    if (strncmp(line, "error=", 6) == 0) error = line + 6;
    if (strncmp(line, "html=", 5) == 0) html = line + 5;
    if (strcmp(line, "no_modified_time=1") == 0) faults_hide_modified_time = 1;
    if (strcmp(line, "full=1") == 0) full = 1;
    text_str(&rest, line);
    text_str(&rest, "\n");
  }
  if (fail > 0) {
    char count[32];
    snprintf(count, sizeof count, "fail=%ld\n", fail - 1);
    text_str(&rest, count);
    write_atomically("/data/faults", rest.data, rest.length);
  }
  // Only now: the count above is the test's, not a write of the store.
  faults_full = full;
  if (fail <= 0) return NULL;
  Text message = {0};
  if (html) {
    text_str(&message, "<!DOCTYPE html><html><head><title>Error</title></head><body><p>status ");
    text_str(&message, html);
    text_str(&message, " Service Unavailable</p></body></html>");
  } else {
    text_str(&message, error ? error : "http request failed: injected fault");
  }
  return message.data;
}

// ---- storage exports -----------------------------------------------------

// Starts a storage call: reads its argument object and counts the call
// against the injected faults. Answers the reply the call must fail with,
// or 0 to go on.
static int64_t begin_call(uint8_t* input, uint32_t length, Args* args) {
  ready();
  *args = parse_args(input, length);
  char* fault = injected_fault();
  return fault ? error_reply(fault) : 0;
}

// The folder and the name a call looks in or stores into. Answers the reply
// the call must fail with, or 0 to go on.
static int64_t folder_and_name(const Args* args, const char* export_name, const char** parent, const char** name) {
  *parent = arg_string(args, "parent");
  *name = arg_string(args, "name");
  if (!*name) {
    Text message = {0};
    text_str(&message, "invalid ");
    text_str(&message, export_name);
    text_str(&message, " arguments");
    return error_reply(message.data);
  }
  if (!is_folder_handle(*parent)) return error_reply("notFound::parent not found");
  return 0;
}

// Starts a call on the entry its "handle" names. Answers the reply the call
// must fail with (an injected fault, or notFound), or 0 with the entry in `e`.
static int64_t begin_on_entry(uint8_t* input, uint32_t length, Args* args, Entry* e) {
  int64_t failed = begin_call(input, length, args);
  if (failed) return failed;
  if (find_entry(arg_string(args, "handle"), e) != 0) return error_reply("notFound::entry not found");
  return 0;
}

static char* new_handle(void) {
  char* handle = malloc(33);
  random_hex(handle, 16);
  return handle;
}

static int link_parent(const char* handle, const char* parent) {
  char* path = path_of("/data/where/", handle, NULL);
  if (write_atomically(path, parent, strlen(parent)) == 0) return 0;
  mkdir("/data/where", 0755);
  return write_atomically(path, parent, strlen(parent));
}

EXPORT(root) int64_t root(void) {
  ready();
  char* fault = injected_fault();
  if (fault) return error_reply(fault);
  is_folder_handle("root");
  Text t = {0};
  text_str(&t, "{\"ok\":true,\"handle\":\"root\"}");
  return reply(&t);
}

static int64_t items_reply(Entry* list, int from, int to, long long next) {
  Text t = {0};
  text_str(&t, "{\"ok\":true,\"items\":[");
  for (int i = from; i < to; ++i) {
    if (i > from) text_str(&t, ",");
    entry_json(&t, &list[i]);
  }
  text_str(&t, "]");
  if (next >= 0) {
    text_str(&t, ",\"next_page_token\":\"");
    text_number(&t, next);
    text_str(&t, "\"");
  } else {
    text_str(&t, ",\"next_page_token\":null");
  }
  text_str(&t, "}");
  return reply(&t);
}

EXPORT(list_children) int64_t list_children(uint8_t* input, uint32_t length) {
  Args args;
  int64_t failed = begin_call(input, length, &args);
  if (failed) return failed;
  const char* parent = arg_string(&args, "parent");
  if (!is_folder_handle(parent)) return error_reply("notFound::parent not found");
  const char* token = arg_string(&args, "page_token");
  const JValue* size = arg(&args, "page_size");
  long long offset = token ? atoll(token) : 0;
  long long page = size && size->type == J_NUMBER && size->number > 0 ? size->number : 100;
  int count = 0;
  Entry* list = children(parent, NULL, &count);
  if (offset > count) offset = count;
  long long end = offset + page < count ? offset + page : count;
  return items_reply(list, (int)offset, (int)end, end < count ? end : -1);
}

EXPORT(find_child) int64_t find_child(uint8_t* input, uint32_t length) {
  Args args;
  const char *parent, *name;
  int64_t failed = begin_call(input, length, &args);
  if (!failed) failed = folder_and_name(&args, "find_child", &parent, &name);
  if (failed) return failed;
  int count = 0;
  Entry* list = children(parent, name, &count);
  return items_reply(list, 0, count, -1);
}

EXPORT(create_folder) int64_t create_folder(uint8_t* input, uint32_t length) {
  Args args;
  const char *parent, *name;
  int64_t failed = begin_call(input, length, &args);
  if (!failed) failed = folder_and_name(&args, "create_folder", &parent, &name);
  if (failed) return failed;
  Entry e = {.handle = new_handle(), .parent = (char*)parent, .folder = 1, .size = -1, .name = (char*)name};
  const JValue* props = arg(&args, "props");
  if (FOLDER_PROPS && props && props->type == J_OBJECT) {
    e.props = props->object;
    e.has_props = 1;
  }
  Change change = change_begin(parent);
  if (refused_as_full() || mkdir(path_of("/data/objects/", e.handle, NULL), 0755) != 0)
    return write_failed("failed to create the folder");
  index_mark_complete(e.handle, folder_time(e.handle));
  if (index_add(parent, name, e.handle) != 0) change.trusted = 0;
  if (link_parent(e.handle, parent) != 0 || save_record(&e) != 0) return write_failed("failed to store the folder");
  e.created = mtime_ns(record_path(parent, e.handle, ".rec"));
  save_record(&e);
  change_end(change);
  return ok_entry(&e);
}

// The oldest file of that name in the folder, or -1.
static int oldest_file(Entry* list, int count, const char* name) {
  int best = -1;
  for (int i = 0; i < count; ++i) {
    if (list[i].folder || strcmp(list[i].name, name) != 0) continue;
    if (best < 0 || list[i].created < list[best].created ||
        (list[i].created == list[best].created && strcmp(list[i].handle, list[best].handle) < 0))
      best = i;
  }
  return best;
}

EXPORT(put_file) int64_t put_file(uint8_t* input, uint32_t length) {
  ready();
  if (length < 4) return error_reply("invalid put_file framing");
  uint32_t header = (uint32_t)input[0] | (uint32_t)input[1] << 8 | (uint32_t)input[2] << 16 | (uint32_t)input[3] << 24;
  if (header > length - 4) return error_reply("invalid put_file framing");
  Args args;
  const char *parent, *name;
  int64_t failed = begin_call(input + 4, header, &args);
  if (!failed) failed = folder_and_name(&args, "put_file", &parent, &name);
  if (failed) return failed;
  const uint8_t* bytes = input + 4 + header;
  size_t size = length - 4 - header;
  const JValue* replace = arg(&args, "replace");
  int replacing = !(replace && replace->type == J_BOOL && !replace->boolean);
  Entry e = {0};
  int existing = -1;
  if (replacing) {
    int count = 0;
    Entry* list = children(parent, name, &count);
    existing = oldest_file(list, count, name);
    if (existing >= 0) e = list[existing];
  }
  // After the lookup, which may have made the index trusted.
  Change change = change_begin(parent);
  if (existing < 0) {
    e = (Entry){.handle = new_handle(), .parent = (char*)parent, .name = (char*)name};
    if (index_add(parent, name, e.handle) != 0) change.trusted = 0;
  }
  const JValue* props = arg(&args, "props");
  if (props && props->type == J_OBJECT) {
    e.props = props->object;
    e.has_props = 1;
  }
  e.size = (long long)size;
  char* content = record_path(parent, e.handle, ".bin");
  if (write_atomically(content, bytes, size) != 0) return write_failed("failed to store the file");
  if (existing < 0) {
    e.created = mtime_ns(content);
    if (link_parent(e.handle, parent) != 0) return write_failed("failed to store the file");
  }
  if (save_record(&e) != 0) return write_failed("failed to store the file");
  change_end(change);
  return ok_entry(&e);
}

static int64_t download_reply(const char* error, Text* body) {
  Text header = {0};
  if (error) {
    text_str(&header, "{\"ok\":false,\"error\":");
    text_json_string(&header, error);
    text_str(&header, "}");
  } else {
    text_str(&header, "{\"ok\":true}");
  }
  size_t n = header.length;
  Text out = {0};
  if (body) out = *body;
  else text_reserve(&out, 4 + n), out.length = 4 + n;
  memcpy(out.data + 4, header.data, n);
  out.data[0] = (char)(n & 0xff);
  out.data[1] = (char)((n >> 8) & 0xff);
  out.data[2] = (char)((n >> 16) & 0xff);
  out.data[3] = (char)((n >> 24) & 0xff);
  return reply(&out);
}

EXPORT(get_file) int64_t get_file(uint8_t* input, uint32_t length) {
  ready();
  Args args = parse_args(input, length);
  char* fault = injected_fault();
  if (fault) return download_reply(fault, NULL);
  Entry e;
  const char* handle = arg_string(&args, "handle");
  if (find_entry(handle, &e) != 0 || e.folder) return download_reply("notFound::file not found", NULL);
  // The content is read straight behind room for the header.
  static const char ok_header[] = "{\"ok\":true}";
  Text body = {0};
  if (read_whole(record_path(e.parent, e.handle, ".bin"), &body, 4 + sizeof ok_header - 1) != 0)
    return download_reply("notFound::file not found", NULL);
  return download_reply(NULL, &body);
}

EXPORT(rename) int64_t rename_entry(uint8_t* input, uint32_t length) {
  Args args;
  Entry e;
  int64_t failed = begin_on_entry(input, length, &args, &e);
  if (failed) return failed;
  const char* name = arg_string(&args, "name");
  if (!name) return error_reply("invalid rename arguments");
  Change change = change_begin(e.parent);
  char* old_name = e.name;
  e.name = (char*)name;
  if (index_add(e.parent, name, e.handle) != 0) change.trusted = 0;
  if (save_record(&e) != 0) return write_failed("failed to rename");
  if (strcmp(old_name, name) != 0) index_remove(e.parent, old_name, e.handle);
  change_end(change);
  return ok_entry(&e);
}

EXPORT(move) int64_t move_entry(uint8_t* input, uint32_t length) {
  Args args;
  Entry e;
  int64_t failed = begin_on_entry(input, length, &args, &e);
  if (failed) return failed;
  const char* from = arg_string(&args, "from_parent");
  const char* to = arg_string(&args, "to_parent");
  if (!from || strcmp(e.parent, from) != 0) return error_reply("notFound::entry not found");
  if (!is_folder_handle(to)) return error_reply("notFound::parent not found");
  char* old_record = record_path(e.parent, e.handle, ".rec");
  char* old_content = record_path(e.parent, e.handle, ".bin");
  Change leaving = change_begin(from);
  Change arriving = change_begin(to);
  if (index_add(to, e.name, e.handle) != 0) arriving.trusted = 0;
  e.parent = (char*)to;
  if (!e.folder && rename(old_content, record_path(to, e.handle, ".bin")) != 0) return write_failed("failed to move");
  if (save_record(&e) != 0 || link_parent(e.handle, to) != 0) return write_failed("failed to move");
  unlink(old_record);
  if (strcmp(from, to) != 0) index_remove(from, e.name, e.handle);
  change_end(leaving);
  change_end(arriving);
  return ok_entry(&e);
}

EXPORT(set_props) int64_t set_props(uint8_t* input, uint32_t length) {
  Args args;
  Entry e;
  int64_t failed = begin_on_entry(input, length, &args, &e);
  if (failed) return failed;
  if (!FOLDER_PROPS && e.folder) return error_reply("folders keep no props on this target");
  const JValue* update = arg(&args, "props");
  if (!update || update->type != J_OBJECT) return error_reply("invalid set_props arguments");
  Props merged = {0};
  for (int i = 0; e.has_props && i < e.props.count; ++i) {
    int replaced = 0;
    for (int k = 0; k < update->object.count; ++k) replaced |= strcmp(update->object.keys[k], e.props.keys[i]) == 0;
    if (!replaced && e.props.values[i]) props_add(&merged, e.props.keys[i], e.props.values[i]);
  }
  for (int k = 0; k < update->object.count; ++k)
    if (update->object.values[k]) props_add(&merged, update->object.keys[k], update->object.values[k]);
  // Keys in byte order, as every props map is.
  for (int i = 1; i < merged.count; ++i)
    for (int j = i; j > 0 && strcmp(merged.keys[j - 1], merged.keys[j]) > 0; --j) {
      char* key = merged.keys[j];
      char* value = merged.values[j];
      merged.keys[j] = merged.keys[j - 1];
      merged.values[j] = merged.values[j - 1];
      merged.keys[j - 1] = key;
      merged.values[j - 1] = value;
    }
  e.props = merged;
  e.has_props = 1;
  Change change = change_begin(e.parent);
  if (save_record(&e) != 0) return write_failed("failed to set props");
  change_end(change);
  return ok_entry(&e);
}

static void delete_tree(const Entry* e) {
  unlink(record_path(e->parent, e->handle, ".rec"));
  if (e->folder) {
    int count = 0;
    Entry* list = scanned_children(e->handle, NULL, 0, &count);
    for (int i = 0; i < count; ++i) delete_tree(&list[i]);
    index_drop(e->handle);
    char* folder = path_of("/data/objects/", e->handle, NULL);
    // Leftover temporary files of interrupted writes go with the folder.
    DIR* dir = opendir(folder);
    struct dirent* item;
    while (dir && (item = readdir(dir)))
      if (item->d_name[0] != '.') unlink(path_of(folder, "/", item->d_name));
    if (dir) closedir(dir);
    rmdir(folder);
  } else {
    unlink(record_path(e->parent, e->handle, ".bin"));
  }
  unlink(path_of("/data/where/", e->handle, NULL));
  index_remove(e->parent, e->name, e->handle);
}

EXPORT(delete) int64_t delete_entry(uint8_t* input, uint32_t length) {
  Args args;
  Entry e;
  int64_t failed = begin_on_entry(input, length, &args, &e);
  if (failed) return failed;
  Change change = change_begin(e.parent);
  delete_tree(&e);
  change_end(change);
  return ok_only();
}

// ---- authorization exports -----------------------------------------------

static int signed_in(void) { return access("/data/authorized", F_OK) == 0; }

EXPORT(authorize) int64_t authorize(void) {
  ready();
  if (write_atomically("/data/authorized", "yes", 3) != 0) return error_reply("failed to sign in");
  return ok_only();
}

EXPORT(deauthorize) int64_t deauthorize(void) {
  ready();
  unlink("/data/authorized");
  return ok_only();
}

EXPORT(is_authorized) int64_t is_authorized(void) {
  ready();
  Text t = {0};
  text_str(&t, signed_in() ? "{\"authorized\":true}" : "{\"authorized\":false}");
  return reply(&t);
}

EXPORT(is_configured) int64_t is_configured(void) {
  ready();
  Text t = {0};
  text_str(&t, "{\"configured\":true}");
  return reply(&t);
}

EXPORT(get_account_email) int64_t get_account_email(void) {
  ready();
  Text t = {0};
  text_str(&t, "{\"ok\":true,\"email\":\"folder-target@localhost\"}");
  return reply(&t);
}
