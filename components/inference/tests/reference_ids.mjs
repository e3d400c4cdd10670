// The ids the reference JavaScript tokenizer gives for the test strings.
// usage: node reference_ids.mjs TOKENIZERS_MODULE TOKENIZER_JSON STRINGS_JSON OUT_JSON
import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modulePath, tokenizerPath, stringsPath, outPath] = process.argv.slice(2);
const { Tokenizer } = await import(pathToFileURL(modulePath).href);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, "utf8")), {});
const strings = JSON.parse(readFileSync(stringsPath, "utf8"));
// Each string alone without special tokens, and each with the next as a pair
// under the file's template.
const single = strings.map((s) => Array.from(tokenizer.encode(s, { add_special_tokens: false }).ids));
const pair = strings.map((s, i) =>
  Array.from(tokenizer.encode(s, { text_pair: strings[(i + 1) % strings.length], add_special_tokens: true }).ids));
writeFileSync(outPath, JSON.stringify({ single, pair }));
