// Whether the signed-in account offers Cloud AI answers, from the account's
// own live settings: the account on this computer answers that it has none,
// and an online account says so with "cloudAnswers". null while unknown.
import { useEffect, useState } from "react";
import { accountGetOffered } from "./accountApi.js";

export async function readCloudAnswers() {
  try {
    const v = await accountGetOffered("/live/settings");
    return !!(v && typeof v === "object" && v.cloudAnswers === true);
  } catch {
    return null;
  }
}

export function useCloudAnswers() {
  const [offered, setOffered] = useState(null);
  useEffect(() => {
    let live = true;
    readCloudAnswers().then((v) => live && setOffered(v));
    return () => {
      live = false;
    };
  }, []);
  return offered;
}
