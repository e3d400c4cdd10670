// The folder list's cloud reading: each hard file of a folder whose cloud
// reading is on is read once per page life, one file after another; a file
// held back is tried again a minute later.
import { useEffect, useRef } from "react";
import { isDesktop } from "../bridge.js";
import { useQueryClient } from "@tanstack/react-query";
import { queueCloudRead } from "./cloudReading.js";

export const HELD_RETRY_MS = 60000;

export function cloudReadTargets(folders) {
  const out = [];
  for (const f of Array.isArray(folders) ? folders : []) {
    if (!f || f.cloud_reading !== true || typeof f.source_id !== "string" || !Array.isArray(f.hard_pages)) continue;
    for (const h of f.hard_pages) {
      if (h && typeof h.relative_path === "string" && h.relative_path !== "") {
        out.push({ sourceId: f.source_id, relativePath: h.relative_path, grantId: typeof f.cloud_read_grant_id === "string" ? f.cloud_read_grant_id : null });
      }
    }
  }
  return out;
}

const systemNow = () => Date.now();

export function useCloudReading(folders, { read = queueCloudRead, now = systemNow } = {}) {
  const client = useQueryClient();
  const tried = useRef(new Map()); // key -> time a held read may go again, or Infinity
  const targets = isDesktop() ? cloudReadTargets(folders) : [];
  const text = JSON.stringify(targets);
  useEffect(() => {
    for (const t of JSON.parse(text)) {
      const key = `${t.sourceId}\u0000${t.relativePath}`;
      if (tried.current.has(key) && tried.current.get(key) > now()) continue;
      tried.current.set(key, Infinity);
      read({ sourceId: t.sourceId, relativePath: t.relativePath }, { grantId: t.grantId }).then(
        (r) => {
          if (r.outcome === "held") tried.current.set(key, now() + HELD_RETRY_MS);
          if (r.outcome === "read") client.invalidateQueries({ queryKey: ["folders"] });
        },
        () => undefined,
      );
    }
  }, [text, read, client, now]);
}
