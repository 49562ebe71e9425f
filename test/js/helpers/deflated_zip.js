'use strict';
// Zipped feeds written without holding what they inflate to: an entry is text or a long run of
// rows, { head, row, bytes }, deflated as one flushed block of rows repeated, so that hundreds
// of megabytes of rows take a few hundred kilobytes of zip and of this process's memory.
const zlib = require('node:zlib');

// zlib.crc32 arrived in Node 20.15; before it the reader checks no checksum.
const crc32 = zlib.crc32 ?? (() => 0);
const BLOCK_BYTES = 1 << 20;
const FULL_FLUSH = { finishFlush: zlib.constants.Z_FULL_FLUSH };

// { data, size, crc } of an entry: `content` text, or { head, row, bytes }: `head` then `row`
// repeated up to at least `bytes` bytes in all.
function deflatedEntry(content) {
  if (typeof content === 'string') {
    const text = Buffer.from(content);
    return { data: zlib.deflateRawSync(text), size: text.length, crc: crc32(text) };
  }
  const head = Buffer.from(content.head);
  const row = Buffer.from(content.row);
  const block = Buffer.from(content.row.repeat(Math.max(1, Math.floor(BLOCK_BYTES / row.length))));
  const repeats = Math.max(0, Math.ceil((content.bytes - head.length) / block.length));
  let crc = crc32(head);
  for (let k = 0; k < repeats; k += 1) crc = crc32(block, crc);
  const blockData = zlib.deflateRawSync(block, FULL_FLUSH);
  const data = Buffer.concat([zlib.deflateRawSync(head, FULL_FLUSH), ...new Array(repeats).fill(blockData), Buffer.from([3, 0])]);
  return { data, size: head.length + repeats * block.length, crc };
}

// The bytes of a zip of `files` (name -> content as deflatedEntry takes it), each deflated.
function deflatedZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(files)) {
    const { data, size, crc } = deflatedEntry(content);
    const nameBytes = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc >>> 0, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc >>> 0, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

module.exports = { deflatedZip };
