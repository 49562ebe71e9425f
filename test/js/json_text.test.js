'use strict';
// Every function that reads JSON text reads one document with only whitespace around it: a
// NUL after the document or a byte order mark before it fails with the reader's own message,
// naming the line and column, where each reader refuses any other stray character.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  routeAlternativeRequest, selectDetailedRouteChoices, formatPublicResult, renderPublicText, FareCatalog,
} = require('../..');

const BOM = '\uFEFF';
const readers = [
  ['routeAlternativeRequest', routeAlternativeRequest, '{"alternatives":2}'],
  ['selectDetailedRouteChoices', selectDetailedRouteChoices, '{"request":{"alternatives":1}}'],
  ['formatPublicResult', formatPublicResult, '{"request":{}}'],
  ['renderPublicText', renderPublicText, '{\n"schema":"kesu.error.v1"}'],
];

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const exactly = (message) => new RegExp(`^${escape(message)}$`);

test('a NUL or a leading byte order mark fails every reader of JSON text', () => {
  for (const [name, read, text] of readers) {
    read(text);
    // After the document the NUL stands where its end should be.
    const end = `line ${text.split('\n').length}, column ${text.length - text.lastIndexOf('\n')}`;
    const trailing = new RegExp(`^parse error at ${end}: syntax error while parsing value - invalid literal; `
      + "last read: '[^']*<U\\+0000>'; expected end of input$");
    const cases = [
      [`${text}\0 this is not JSON`, trailing],
      [`${text}\0`, trailing],
      [`\0${text}`, exactly("parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
        + "last read: '<U+0000>'")],
      [`${BOM}${text}`, exactly('parse error at line 1, column 1: syntax error while parsing value - unexpected byte '
        + "order mark; expected '[', '{', or a literal")],
    ];
    for (const [input, message] of cases) {
      assert.throws(() => read(input), { code: 'GenericFailure', message }, `${name} ${JSON.stringify(input)}`);
    }
  }
});

test('a FareCatalog refuses saved fare data with a NUL or a leading byte order mark', () => {
  const text = '{"version":1,"tables":{}}';
  assert.equal(new FareCatalog(text).usable(), true);
  for (const input of [`${text}\0 this is not JSON`, `${text}\0`, `\0${text}`, `${BOM}${text}`]) {
    assert.equal(new FareCatalog(input).usable(), false, JSON.stringify(input));
  }
});
