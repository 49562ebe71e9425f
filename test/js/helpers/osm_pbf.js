'use strict';
// Writes a tiny OpenStreetMap extract in the PBF format the tools read, for tests that need ways
// with chosen tags: one header blob, then one data blob holding the nodes (dense) and the ways,
// or several, each holding some of the nodes or some of the ways.
//
//   writeOsmPbf(file, {
//     nodes: [{ id: 1, lon: 8.6, lat: 49.4 }, ...],
//     ways: [{ id: 10, refs: [1, 2], tags: { highway: 'primary', maxspeed: '50' } }, ...],
//     relations: [{ id: 5, members: [[10, 'outer'], ...], tags: { type: 'multipolygon' } }, ...],  // ways as members
//     waysFirst: true,              // optional: the ways before the nodes (an unsorted file)
//     editBlock: (bytes) => bytes,  // optional: changes the data block before it is packed
//     perBlock: 8,                  // optional: nodes, then ways, in data blocks of 8 at most
//   });                             // returns where each block (the header's first) ends
const fs = require('node:fs');
const zlib = require('node:zlib');

// Protocol buffer pieces: base-128 varints, zigzag for signed values, and fields.
function varint(value) {
  const bytes = [];
  let rest = value;
  while (rest >= 0x80) {
    bytes.push((rest % 0x80) | 0x80);
    rest = Math.floor(rest / 0x80);
  }
  bytes.push(rest);
  return Buffer.from(bytes);
}
const zigzag = (value) => (value >= 0 ? 2 * value : -2 * value - 1);
const varintField = (field, value) => Buffer.concat([varint(field * 8), varint(value)]);
const bytesField = (field, bytes) => Buffer.concat([varint(field * 8 + 2), varint(bytes.length), bytes]);
const packed = (field, values) => bytesField(field, Buffer.concat(values.map(varint)));
const deltas = (values) => values.map((value, i) => zigzag(value - (i === 0 ? 0 : values[i - 1])));

function blob(type, block) {
  const data = Buffer.concat([varintField(2, block.length), bytesField(3, zlib.deflateSync(block))]);
  const header = Buffer.concat([bytesField(1, Buffer.from(type)), varintField(3, data.length)]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(header.length);
  return Buffer.concat([length, header, data]);
}

// The data block of `nodes`, `ways` and `relations` (the ways first with `waysFirst`), its
// strings its own.
function dataBlock(nodes, ways, relations, waysFirst) {
  const strings = [''];
  const stringId = (text) => {
    if (!strings.includes(text)) strings.push(text);
    return strings.indexOf(text);
  };
  // Coordinates in units of 100 nanodegrees (the default granularity).
  const dense = Buffer.concat([
    packed(1, deltas(nodes.map((n) => n.id))),
    packed(8, deltas(nodes.map((n) => Math.round(n.lat * 1e7)))),
    packed(9, deltas(nodes.map((n) => Math.round(n.lon * 1e7)))),
    packed(10, nodes.map(() => 0)),  // no tags: each node's list ends at once
  ]);
  const wayMessages = ways.map((way) => {
    const tags = Object.entries(way.tags ?? {});
    return bytesField(3, Buffer.concat([
      varintField(1, way.id),
      packed(2, tags.map(([key]) => stringId(key))),
      packed(3, tags.map(([, value]) => stringId(value))),
      packed(8, deltas(way.refs)),
    ]));
  });
  const relationMessages = relations.map((relation) => {
    const tags = Object.entries(relation.tags ?? {});
    return bytesField(4, Buffer.concat([
      varintField(1, relation.id),
      packed(2, tags.map(([key]) => stringId(key))),
      packed(3, tags.map(([, value]) => stringId(value))),
      packed(8, relation.members.map(([, role]) => stringId(role))),
      packed(9, deltas(relation.members.map(([id]) => id))),
      packed(10, relation.members.map(() => 1)),  // each a way
    ]));
  });
  const groups = [bytesField(2, bytesField(2, dense)), bytesField(2, Buffer.concat(wayMessages))];
  if (waysFirst) groups.reverse();
  if (relationMessages.length > 0) groups.push(bytesField(2, Buffer.concat(relationMessages)));
  const table = bytesField(1, Buffer.concat(strings.map((text) => bytesField(1, Buffer.from(text)))));
  return Buffer.concat([table, ...groups]);
}

// Writes the extract; with `perBlock`, its nodes, then its ways, in data blocks of that many at
// most (a block holds nodes or ways), then its relations in a block of their own, as a large
// extract is written. Returns where each block, the header's first, ends in the file (bytes from
// its start).
function writeOsmPbf(file, { nodes, ways, relations = [], waysFirst = false, editBlock = (bytes) => bytes, perBlock }) {
  const header = Buffer.concat([bytesField(4, Buffer.from('OsmSchema-V0.6')), bytesField(4, Buffer.from('DenseNodes'))]);
  const slices = (list) => Array.from({ length: Math.ceil(list.length / perBlock) }, (_, k) => list.slice(k * perBlock, (k + 1) * perBlock));
  const data = perBlock === undefined ? [editBlock(dataBlock(nodes, ways, relations, waysFirst))]
    : [...slices(nodes).map((part) => dataBlock(part, [], [], false)), ...slices(ways).map((part) => dataBlock([], part, [], false)),
      ...(relations.length > 0 ? [dataBlock([], [], relations, false)] : [])];
  const blobs = [blob('OSMHeader', header), ...data.map((block) => blob('OSMData', block))];
  fs.writeFileSync(file, Buffer.concat(blobs));
  let end = 0;
  return blobs.map((bytes) => (end += bytes.length));
}

module.exports = { writeOsmPbf };
