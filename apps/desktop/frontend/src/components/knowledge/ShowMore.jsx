// A list read page by page from the back end: the first page on opening,
// the next one on "Show more" until a page comes back short.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { nextCursor } from "../../lib/bindings/showMore.js";
import { ErrorMessage } from "../ErrorMessage.jsx";

export function ShowMore({ load, renderRow, rowKey, empty = "Nothing here.", label }) {
  const [rows, setRows] = useState([]);
  const [cursor, setCursor] = useState(undefined);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(null);

  const loadPage = useCallback(
    async (after) => {
      setLoading(true);
      setError(null);
      try {
        const page = await load(after);
        const list = Array.isArray(page) ? page : [];
        setRows((r) => (after === null ? list : [...r, ...list]));
        setCursor(nextCursor(list));
      } catch (e) {
        setError(errorText(e) || "Something went wrong.");
      } finally {
        setLoading(false);
      }
    },
    [load],
  );

  useEffect(() => {
    loadPage(null);
  }, [loadPage]);

  return (
    <div className="show-more">
      {rows.length === 0 && !loading && !error ? <p>{empty}</p> : null}
      <ul aria-label={label}>
        {rows.map((row, i) => (
          <li key={rowKey ? rowKey(row, i) : i}>{renderRow(row)}</li>
        ))}
      </ul>
      {loading ? <p role="status">Loading...</p> : null}
      {error ? (
        <ErrorMessage>
          {`Couldn't load the list: ${error}`} <button onClick={() => loadPage(rows.length ? cursor ?? null : null)}>Try again</button>
        </ErrorMessage>
      ) : null}
      {!loading && !error && cursor ? <button onClick={() => loadPage(cursor)}>Show more</button> : null}
    </div>
  );
}

// A list already in memory, shown 50 at a time. reach: the index of a row
// that must be shown (the folder being kept, which tells its progress only
// in its row), or -1; what is shown widens to it and stays so.
export function ShowMoreLocal({ items, renderRow, rowKey, step = 50, moreLabel = "Show more", reach = -1 }) {
  const [count, setCount] = useState(step);
  const needed = reach >= 0 ? Math.ceil((reach + 1) / step) * step : 0;
  useEffect(() => {
    if (needed > count) setCount(needed);
  }, [needed, count]);
  const shown = Math.max(count, needed);
  return (
    <>
      <ul>
        {items.slice(0, shown).map((item, i) => (
          <li key={rowKey ? rowKey(item, i) : i}>{renderRow(item)}</li>
        ))}
      </ul>
      {items.length > shown ? (
        <button onClick={() => setCount(shown + step)}>{`${moreLabel} (${items.length - shown} more)`}</button>
      ) : null}
    </>
  );
}
