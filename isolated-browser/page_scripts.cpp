/*
 * Builds the JavaScript that lists a page's elements, clicks one or types into one. Nothing runs
 * here: the functions return source text, an immediately called function with the helpers of
 * kHelpers pasted in front. The scripts are tied together by the data-qm-ref attribute, which a
 * snapshot sets on the elements it lists and the click and type scripts search for, so those two
 * find an element after a snapshot of the same document has marked it.
 */
#include "isolated-browser/page_scripts.h"

#include <nlohmann/json.hpp>

#include "foundation/json_text.h"

namespace qm::browserhost {
namespace {

// Lone surrogates (a cut inside a pair, or a page that made one) would not survive the JSON
// round trip; cuts keep pairs whole.
constexpr const char* kHelpers = R"JS(
  const qmWell = (s) => { s = String(s == null ? '' : s); return typeof s.toWellFormed === 'function' ? s.toWellFormed() : s; };
  const qmCut = (s, n) => { let t = s.slice(0, n); if (/[\uD800-\uDBFF]$/.test(t)) t = t.slice(0, -1); return t; };
  const qmFind = (ref) => document.querySelector('[data-qm-ref="' + ref + '"]');
)JS";

// A JSON string is also a JavaScript string literal, so quotes, backslashes and line breaks in the
// text cannot end it early: a"b goes in as "a\"b".
std::string literal(const std::string& text) { return dumpLossy(nlohmann::json(text)); }

}  // namespace

// Elements that already carry a ref keep it, and new ones count on from the highest: after e7
// comes e8. Matches are collected first, and `truncated` is set when one more visible match than
// the limit turns up, so exactly 240 matches at a limit of 240 are not truncated. The element loop
// then stops early when the next item's JSON is longer than what is left of the budget.
// maxElements goes in as a bare number; checkRequest clamps the request's value to 1 to 500.
std::string snapshotScript(int maxElements) {
  return std::string("(() => {") + kHelpers + "  const limit = " + std::to_string(maxElements) + ";\n" + R"JS(
  if (typeof globalThis.__qmRefCounter !== 'number') {
    // A fresh world on a document that already carries references continues their numbering.
    let highest = 0;
    for (const el of document.querySelectorAll('[data-qm-ref]')) {
      const m = /^e(\d+)$/.exec(el.getAttribute('data-qm-ref') || '');
      if (m) highest = Math.max(highest, Number(m[1]));
    }
    globalThis.__qmRefCounter = highest;
  }
  const collapse = (s) => qmWell(s).replace(/\s+/g, ' ').trim();
  const interactive = new Set(['a', 'button', 'input', 'textarea', 'select', 'summary']);
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none';
  };
  // Every field is cut, and the elements together stay within a budget of serialised code
  // units, so the reply stays small whatever the page puts in its attributes.
  let budget = 500000;
  const picked = [];
  let truncated = false;
  for (const el of document.querySelectorAll('*')) {
    const tag = String(el.tagName || '').toLowerCase();
    if (!(interactive.has(tag) || el.hasAttribute('role') || el.getAttribute('contenteditable') === 'true')) continue;
    if (!visible(el)) continue;
    if (picked.length === limit) { truncated = true; break; }
    picked.push(el);
  }
  const elements = [];
  for (const el of picked) {
    let ref = el.getAttribute('data-qm-ref');
    if (!ref) {
      globalThis.__qmRefCounter += 1;
      ref = 'e' + globalThis.__qmRefCounter;
      el.setAttribute('data-qm-ref', ref);
    }
    const attr = (name) => el.getAttribute(name) || '';
    let labels = '';
    if (el.labels) labels = Array.from(el.labels).map((l) => l.innerText || '').join(' ').trim();
    const firstText = [attr('aria-label'), labels, attr('title'), attr('placeholder'), el.innerText || '', attr('name')]
        .find((v) => v.length > 0) || '';
    let href = '';
    if (String(el.tagName).toLowerCase() === 'a' && typeof el.href === 'string' && el.href) {
      try { const u = new URL(el.href); href = u.origin + u.pathname; } catch (e) { href = ''; }
    }
    const item = {
      ref,
      tag: qmCut(qmWell(el.tagName).toLowerCase(), 240),
      role: qmCut(qmWell(attr('role')), 240),
      type: qmCut(qmWell(attr('type')).toLowerCase(), 240),
      label: qmCut(collapse(firstText), 240),
      name: qmCut(qmWell(attr('name')), 240),
      href: qmCut(qmWell(href), 2048),
      disabled: !!el.disabled,
    };
    if (typeof el.checked === 'boolean') item.checked = el.checked;
    const size = JSON.stringify(item).length;
    if (size > budget) { truncated = true; break; }
    budget -= size;
    elements.push(item);
  }
  const body = document.body ? qmWell(document.body.innerText) : '';
  const text = qmCut(body.replace(/\n{3,}/g, '\n\n').trim(), 16000);
  return JSON.stringify({url: qmCut(qmWell(location.href), 2048), title: qmCut(qmWell(document.title), 1024), text,
                         elements, truncated, untrustedContent: true});
})())JS";
}

// The element is searched for when the script runs, so one that the page has removed since the
// snapshot yields ELEMENT_NOT_FOUND.
std::string clickScript(const std::string& ref) {
  const std::string r = literal(ref);
  return std::string("(() => {") + kHelpers + "  const el = qmFind(" + r + ");\n" + R"JS(
  if (!el) return JSON.stringify({error: 'ELEMENT_NOT_FOUND'});
  el.scrollIntoView({block: 'center'});
  el.click();
)JS" + "  return JSON.stringify({clicked: true, ref: " + r + "});\n})()";
}

// The text replaces the old value as a whole. Setting it from script fires no events, so input and
// change are sent by hand, bubbling for listeners further up. The reported length counts UTF-8
// bytes, so "é" gives 2.
std::string typeScript(const std::string& ref, const std::string& text) {
  const std::string r = literal(ref);
  return std::string("(() => {") + kHelpers + "  const el = qmFind(" + r + ");\n  const text = " + literal(text) + ";\n" +
         R"JS(
  if (!el) return JSON.stringify({error: 'ELEMENT_NOT_FOUND'});
  el.focus();
  if ('value' in el) el.value = text;
  else if (el.isContentEditable) el.textContent = text;
  else return JSON.stringify({error: 'NOT_EDITABLE'});
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
)JS" + "  return JSON.stringify({typed: true, ref: " + r + ", length: " + std::to_string(text.size()) + "});\n})()";
}

}  // namespace qm::browserhost
