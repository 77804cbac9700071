// The Markdown that the AI's case reports use, shown as formatted text: headings, bulleted and numbered
// lists, bold, italic, inline code, fenced code blocks and paragraphs. Everything else is text: HTML,
// links and pictures in a report are shown as the characters they are, never interpreted. parse() is
// pure (a tree of { tag, children } and strings); render() builds DOM nodes from that tree with
// createElement and text nodes only, setting no attribute, so no text of the model reaches the page as
// markup.

export const Markdown = (() => {
  const MAX_DEPTH = 8; // nesting of emphasis, deeper markers stay text

  // Inline text: `code`, **bold** / __bold__, *italic* / _italic_. Returns an array of strings and
  // { tag, children } nodes.
  function inline(text, depth = 0) {
    const out = [];
    let plain = '';
    const flush = () => {
      if (plain) out.push(plain);
      plain = '';
    };
    let i = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === '\\' && i + 1 < text.length && /[\\`*_#\-+.!\[\]()]/.test(text[i + 1])) {
        plain += text[i + 1];
        i += 2;
        continue;
      }
      if (c === '`') {
        const end = text.indexOf('`', i + 1);
        if (end > i + 1) {
          flush();
          out.push({ tag: 'code', children: [text.slice(i + 1, end)] });
          i = end + 1;
          continue;
        }
      }
      // Underscores inside a word (snake_case names) are never marks.
      const inWord = (k) => k >= 0 && k < text.length && /[\p{L}\p{N}]/u.test(text[k]);
      if ((c === '*' || c === '_') && depth < MAX_DEPTH && !(c === '_' && inWord(i - 1))) {
        const strong = text[i + 1] === c;
        const mark = strong ? c + c : c;
        const start = i + mark.length;
        // An opening marker is followed by a non-space; the closing one follows a non-space.
        if (start < text.length && !/\s/.test(text[start])) {
          const badEnd = (e) => /\s/.test(text[e - 1]) || (!strong && text[e + 1] === c) || (c === '_' && inWord(e + mark.length));
          let end = text.indexOf(mark, start + 1);
          while (end > 0 && badEnd(end)) end = text.indexOf(mark, end + mark.length);
          if (end > start) {
            flush();
            out.push({ tag: strong ? 'strong' : 'em', children: inline(text.slice(start, end), depth + 1) });
            i = end + mark.length;
            continue;
          }
        }
      }
      plain += c;
      i++;
    }
    flush();
    return out;
  }

  const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
  const BULLET = /^\s*[-*+]\s+(.*)$/;
  const NUMBERED = /^\s*\d{1,9}[.)]\s+(.*)$/;
  const FENCE = /^\s*(```|~~~)/;
  const RULE = /^\s*([-*_])(\s*\1){2,}\s*$/;

  // Blocks of the whole text.
  function parse(md) {
    const lines = String(md ?? '').replace(/\r\n?/g, '\n').split('\n');
    const blocks = [];
    let para = [];
    let list = null;
    const endPara = () => {
      if (para.length) blocks.push({ tag: 'p', children: inline(para.join(' ')) });
      para = [];
    };
    const endList = () => {
      if (list) blocks.push(list);
      list = null;
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      let m;
      if (FENCE.test(line)) {
        endPara();
        endList();
        const fence = line.trim().slice(0, 3);
        const body = [];
        for (i++; i < lines.length && !lines[i].trim().startsWith(fence); i++) body.push(lines[i]);
        blocks.push({ tag: 'pre', children: [{ tag: 'code', children: [body.join('\n')] }] });
        continue;
      }
      if (line.trim() === '') {
        endPara();
        endList();
        continue;
      }
      if ((m = HEADING.exec(line))) {
        endPara();
        endList();
        blocks.push({ tag: 'h' + m[1].length, children: inline(m[2]) });
        continue;
      }
      if (RULE.test(line) && !para.length) {
        endList();
        blocks.push({ tag: 'hr', children: [] });
        continue;
      }
      const bullet = BULLET.exec(line);
      const numbered = bullet ? null : NUMBERED.exec(line);
      if (bullet || numbered) {
        endPara();
        const tag = bullet ? 'ul' : 'ol';
        if (list && list.tag !== tag) endList();
        if (!list) list = { tag, children: [] };
        list.children.push({ tag: 'li', children: inline((bullet || numbered)[1]) });
        continue;
      }
      if (list && /^\s{2,}\S/.test(line)) {
        // A continuation line of the last item.
        const item = list.children[list.children.length - 1];
        item.children.push(' ', ...inline(line.trim()));
        continue;
      }
      endList();
      para.push(line.trim());
    }
    endPara();
    endList();
    return blocks;
  }

  // DOM nodes for the tree, appended to a new DocumentFragment of doc.
  function render(md, doc = document) {
    const frag = doc.createDocumentFragment();
    const build = (node, parent) => {
      if (typeof node === 'string') {
        parent.appendChild(doc.createTextNode(node));
        return;
      }
      const el = doc.createElement(node.tag);
      for (const child of node.children) build(child, el);
      parent.appendChild(el);
    };
    for (const b of parse(md)) build(b, frag);
    return frag;
  }

  return { parse, inline, render };
})();
