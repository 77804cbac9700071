// The case report's Markdown subset (web/markdown.js): what becomes structure and what stays text.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Markdown } from '../../web/markdown.js';

// A compact form of the tree: strings as they are, nodes as [tag, ...children].
const compact = (n) => (typeof n === 'string' ? n : [n.tag, ...n.children.map(compact)]);
const blocks = (md) => Markdown.parse(md).map(compact);

describe('report Markdown', () => {
  test('blocks', () => {
    const cases = [
      ['headings of each level, closing hashes dropped', '# One\n### Three ###\n###### Six',
        [['h1', 'One'], ['h3', 'Three'], ['h6', 'Six']]],
      ['seven hashes or none after a space are text', '####### no\n#no', [['p', '####### no #no']]],
      ['paragraphs join their lines and split at blank lines', 'a\nb\n\n\nc', [['p', 'a b'], ['p', 'c']]],
      ['Windows line ends', 'a\r\n\r\nb', [['p', 'a'], ['p', 'b']]],
      ['a bulleted list turning numbered starts a new list', '- a\n* b\n1. c\n2) d',
        [['ul', ['li', 'a'], ['li', 'b']], ['ol', ['li', 'c'], ['li', 'd']]]],
      ['an indented line continues the item', '- first\n  more\n- second', [['ul', ['li', 'first', ' ', 'more'], ['li', 'second']]]],
      ['fenced code keeps its lines and its marks', '```sh\n**not bold**\n  indented\n```\nafter',
        [['pre', ['code', '**not bold**\n  indented']], ['p', 'after']]],
      ['an unclosed fence runs to the end', '~~~\nx', [['pre', ['code', 'x']]]],
      ['a rule', 'a\n\n---\nb', [['p', 'a'], ['hr'], ['p', 'b']]],
      ['empty and non-text input', '', []],
    ];
    for (const [name, md, want] of cases) assert.deepEqual(blocks(md), want, name);
    assert.deepEqual(Markdown.parse(undefined), []);
  });

  test('inline marks', () => {
    const cases = [
      ['bold and italic, both spellings', '**b** __b__ *i* _i_', [['strong', 'b'], ' ', ['strong', 'b'], ' ', ['em', 'i'], ' ', ['em', 'i']]],
      ['italic inside bold', '**a *b* c**', [['strong', 'a ', ['em', 'b'], ' c']]],
      ['code keeps marks as text', '`**x**` y', [['code', '**x**'], ' y']],
      ['arithmetic is not emphasis', '2 * 3 * 4', ['2 * 3 * 4']],
      ['a lone or unclosed mark is text', '*open and `tick', ['*open and `tick']],
      ['escaped marks are text', '\\*not\\* \\`x\\`', ['*not* `x`']],
      ['snake_case words stay whole', 'file_name_here', ['file_name_here']],
      ['links and markup are text', '[a](javascript:x) <b>', ['[a](javascript:x) <b>']],
    ];
    for (const [name, md, want] of cases) assert.deepEqual(Markdown.inline(md).map(compact), want, name);
  });

  test('deep nesting stops making nodes', () => {
    const md = '*'.repeat(40) + 'x' + '*'.repeat(40);
    let depth = 0;
    const measure = (n, d) => {
      if (typeof n === 'string') return;
      depth = Math.max(depth, d);
      n.children.forEach((c) => measure(c, d + 1));
    };
    Markdown.inline(md).forEach((n) => measure(n, 1));
    assert.ok(depth <= 9, `depth ${depth}`);
  });
});
