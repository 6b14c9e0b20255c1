# Copies a plugin ZIP with a second central directory that lists an unsigned
# plugin.toml in place of the signed one: in the archive comment, or behind a
# ZIP64 end record that the classic end record does not agree with.
import struct, sys, zlib

source, target, where = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(source, 'rb').read()
end = data.rindex(b'PK\x05\x06')
count, size, offset = struct.unpack('<HII', data[end + 10:end + 20])
entries, at = [], offset
while at < offset + size:
    name_length, extra_length, comment_length = struct.unpack('<HHH', data[at + 28:at + 34])
    length = 46 + name_length + extra_length + comment_length
    entries.append((data[at + 46:at + 46 + name_length], data[at:at + length]))
    at += length
manifest = b'[package]\nname = "unsigned"\nversion = "9.9.9"\nentry = "main.wasm"\n'
name = b'plugin.toml'
crc = zlib.crc32(manifest)
hidden_at = end + 22 if where == 'comment' else end
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, crc, len(manifest), len(manifest), len(name), 0)
local += name + manifest
directory = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 20, 0, 0, 0, 0, crc, len(manifest), len(manifest),
                        len(name), 0, 0, 0, 0, 0o100644 << 16, hidden_at) + name
directory += b''.join(record for entry_name, record in entries if entry_name != name)
directory_at = hidden_at + len(local)
if where == 'comment':
    rest = local + directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(directory), directory_at, 0)
    out = data[:end + 20] + struct.pack('<H', len(rest)) + rest
else:
    record_at = directory_at + len(directory)
    rest = local + directory
    rest += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 0x032d, 45, 0, 0, count, count, len(directory), directory_at)
    rest += struct.pack('<IIQI', 0x07064b50, 0, record_at, 1)
    out = data[:end] + rest + data[end:]
open(target, 'wb').write(out)
