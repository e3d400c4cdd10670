// The peer of the model-speed benchmark: the same work through Transformers.js
// in Node, over the generated model folders only (no hub), with the program's
// thread counts. Writes its figures as one JSON object. MODEL_FILE names the
// model file of each folder's onnx/ without ".onnx" ("model" for the fp32 build).
// usage: node peer_transformers.mjs MODULE MODELS_DIR TEXTS_JSON OUT_JSON INTRA INTER WARMUP RERANKS PER_PAIR MODEL_FILE
import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modulePath, modelsDir, textsPath, outPath, intra, inter, warmup, reranks, perPair, modelFile] =
  process.argv.slice(2);
const tf = await import(pathToFileURL(modulePath).href);
const { env, pipeline, AutoTokenizer, AutoModelForSequenceClassification } = tf;
env.allowRemoteModels = false;
env.allowLocalModels = true;
env.localModelPath = modelsDir.endsWith("/") ? modelsDir : modelsDir + "/";
const options = {
  dtype: "fp32",
  model_file_name: modelFile ?? "model",
  local_files_only: true,
  session_options: { intraOpNumThreads: Number(intra), interOpNumThreads: Number(inter) },
};
const texts = JSON.parse(readFileSync(textsPath, "utf8"));
const now = () => performance.now();

const extractor = await pipeline("feature-extraction", "embedder", options);
const embed = (text) => extractor(text, { pooling: "mean", normalize: true });
for (let i = 0; i < Number(warmup); ++i) await embed(texts.passages[i]);
let firstVector = null;
let started = now();
for (const p of texts.passages) {
  const out = await embed(p);
  if (firstVector === null) firstVector = Array.from(out.data);
}
const embedMs = now() - started;
const queryMs = [];
for (const q of texts.queries) {
  started = now();
  await embed(q);
  queryMs.push(now() - started);
}

// The tokenizer alone over every passage, as the pipeline calls it.
started = now();
for (const p of texts.passages) extractor.tokenizer(p, { padding: true, truncation: true });
const tokenizeMs = now() - started;

// The cross-encoder path: the tokenizer's pair template, the classification head's logit.
const tokenizer = await AutoTokenizer.from_pretrained("reranker", { local_files_only: true });
const model = await AutoModelForSequenceClassification.from_pretrained("reranker", options);
const sigmoid = (x) => 1 / (1 + Math.exp(-x));
async function score(passages) {
  const inputs = tokenizer(new Array(passages.length).fill(texts.question), {
    text_pair: passages,
    padding: true,
    truncation: true,
  });
  const { logits } = await model(inputs);
  return Array.from(logits.data, sigmoid);
}
for (let i = 0; i < Number(warmup); ++i) await score(texts.rerank_passages);
const rerankBatchMs = [];
let firstScores = null;
for (let r = 0; r < Number(reranks); ++r) {
  started = now();
  const s = await score(texts.rerank_passages);
  rerankBatchMs.push(now() - started);
  if (firstScores === null) firstScores = s;
}
const rerankEachMs = [];
for (let r = 0; r < Number(perPair); ++r) {
  started = now();
  for (const p of texts.rerank_passages) await score([p]);
  rerankEachMs.push(now() - started);
}

writeFileSync(
  outPath,
  JSON.stringify({
    peer: JSON.parse(readFileSync(new URL("../package.json", pathToFileURL(modulePath)), "utf8")).version,
    engine: env.backends.onnx.versions?.node ?? "unknown",
    embed_ms: embedMs,
    query_ms: queryMs,
    rerank_batch_ms: rerankBatchMs,
    rerank_each_ms: rerankEachMs,
    tokenize_ms: tokenizeMs,
    first_vector: firstVector,
    first_scores: firstScores,
  }),
);
