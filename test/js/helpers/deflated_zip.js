'use strict';
// Zips written byte by byte. Zipped feeds written without holding what they inflate to: an
// entry is text or a long run of rows, { head, row, bytes }, deflated as one flushed block of
// rows repeated, so that hundreds of megabytes of rows take a few hundred kilobytes of zip and of
// this process's memory; and zips of any entries, their directory saying what a test wants.
const zlib = require('node:zlib');

// zlib.crc32 arrived in Node 20.15; before it the reader checks no checksum.
const crc32 = zlib.crc32 ?? (() => 0);
const BLOCK_BYTES = 1 << 20;
const FULL_FLUSH = { finishFlush: zlib.constants.Z_FULL_FLUSH };

// { data, method, size, crc } of an entry deflated (method 8): `content` text, or { head, row,
// bytes }: `head` then `row` repeated up to at least `bytes` bytes in all.
function deflatedEntry(content) {
  if (typeof content === 'string') {
    const text = Buffer.from(content);
    return { data: zlib.deflateRawSync(text), method: 8, size: text.length, crc: crc32(text) };
  }
  const head = Buffer.from(content.head);
  const row = Buffer.from(content.row);
  const block = Buffer.from(content.row.repeat(Math.max(1, Math.floor(BLOCK_BYTES / row.length))));
  const repeats = Math.max(0, Math.ceil((content.bytes - head.length) / block.length));
  let crc = crc32(head);
  for (let k = 0; k < repeats; k += 1) crc = crc32(block, crc);
  const blockData = zlib.deflateRawSync(block, FULL_FLUSH);
  const data = Buffer.concat([zlib.deflateRawSync(head, FULL_FLUSH), ...new Array(repeats).fill(blockData), Buffer.from([3, 0])]);
  return { data, method: 8, size: head.length + repeats * block.length, crc };
}

// The bytes of a zip of `files` (name -> content as deflatedEntry takes it), each deflated.
function deflatedZip(files) {
  return rawZip(Object.entries(files).map(([name, content]) => ({ name, ...deflatedEntry(content) })));
}

// A zip written byte by byte: entries { name, data (as stored), method (0 stored, 8 deflate),
// size and crc (what the directory states), zip64 (the fields the directory gives in a zip64
// extra field instead, their 32-bit field all ones: any of 'size', 'compressedSize', 'offset';
// given sizes are also in the local header's), lacking (fields whose 32-bit field is all ones
// but whose value the extra field lacks), at (where in the file the local header this entry's
// directory record points at lies, one written for an earlier entry or inside its stored bytes:
// the entry writes none of its own) };
// `zip64End` puts the directory's place and count in a zip64 end record.
function rawZip(entries, { zip64End = false } = {}) {
  const ALL_ONES = 0xffffffff;
  const uint64 = (value) => {
    const bytes = Buffer.alloc(8);
    bytes.writeBigUInt64LE(BigInt(value));
    return bytes;
  };
  const extraField = (values) => {
    const head = Buffer.alloc(4);
    head.writeUInt16LE(1, 0);
    head.writeUInt16LE(8 * values.length, 2);
    return values.length > 0 ? Buffer.concat([head, ...values.map(uint64)]) : Buffer.alloc(0);
  };
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data, method, size, crc, zip64 = [], lacking = [], at } of entries) {
    const in64 = (field) => zip64.includes(field) || lacking.includes(field);
    const sizes64 = in64('size') || in64('compressedSize');
    const nameBytes = Buffer.from(name);
    const localExtra = extraField(sizes64 ? [size, data.length] : []);
    const centralExtra = extraField([['size', size], ['compressedSize', data.length], ['offset', offset]]
      .filter(([field]) => zip64.includes(field)).map(([, value]) => value));
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(sizes64 ? 45 : 20, 4);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc >>> 0, 14);
    local.writeUInt32LE(sizes64 ? ALL_ONES : data.length, 18);
    local.writeUInt32LE(sizes64 ? ALL_ONES : size, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(localExtra.length, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(45, 4);
    central.writeUInt16LE(zip64.length > 0 ? 45 : 20, 6);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc >>> 0, 16);
    central.writeUInt32LE(in64('compressedSize') ? ALL_ONES : data.length, 20);
    central.writeUInt32LE(in64('size') ? ALL_ONES : size, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt16LE(centralExtra.length, 30);
    central.writeUInt32LE(in64('offset') ? ALL_ONES : at ?? offset, 42);
    centrals.push(central, nameBytes, centralExtra);
    if (at !== undefined) continue;
    locals.push(local, nameBytes, localExtra, data);
    offset += local.length + nameBytes.length + localExtra.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const records = [];
  if (zip64End) {
    const record = Buffer.alloc(56);
    record.writeUInt32LE(0x06064b50, 0);
    record.writeBigUInt64LE(44n, 4);
    record.writeUInt16LE(45, 12);
    record.writeUInt16LE(45, 14);
    record.writeBigUInt64LE(BigInt(entries.length), 24);
    record.writeBigUInt64LE(BigInt(entries.length), 32);
    record.writeBigUInt64LE(BigInt(directory.length), 40);
    record.writeBigUInt64LE(BigInt(offset), 48);
    const locator = Buffer.alloc(20);
    locator.writeUInt32LE(0x07064b50, 0);
    locator.writeBigUInt64LE(BigInt(offset + directory.length), 8);
    locator.writeUInt32LE(1, 16);
    records.push(record, locator);
  }
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(zip64End ? 0xffff : entries.length, 8);
  end.writeUInt16LE(zip64End ? 0xffff : entries.length, 10);
  end.writeUInt32LE(zip64End ? ALL_ONES : directory.length, 12);
  end.writeUInt32LE(zip64End ? ALL_ONES : offset, 16);
  return Buffer.concat([...locals, directory, ...records, end]);
}

module.exports = { deflatedZip, deflatedEntry, rawZip, crc32 };
