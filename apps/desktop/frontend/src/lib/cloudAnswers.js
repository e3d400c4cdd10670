// What the signed-in account offers in the cloud, from the account's own
// live settings: the account on this computer answers that it has none, and
// an online account says so with "cloudAnswers" and "cloudSpeech". null
// while unknown.
import { useEffect, useState } from "react";
import { accountGetOffered } from "./accountApi.js";

export async function readLiveOffers() {
  try {
    const v = await accountGetOffered("/live/settings");
    const o = v && typeof v === "object" ? v : {};
    return { cloudAnswers: o.cloudAnswers === true, cloudSpeech: o.cloudSpeech === true };
  } catch {
    return null;
  }
}

export async function readCloudAnswers() {
  const offers = await readLiveOffers();
  return offers ? offers.cloudAnswers : null;
}

// The value a read gives once it answers, `initial` until then.
function useRead(read, initial) {
  const [value, setValue] = useState(initial);
  useEffect(() => {
    let live = true;
    read().then((v) => live && setValue(v));
    return () => {
      live = false;
    };
  }, [read]);
  return value;
}

// The account's offers: undefined until it has said, null when they could not be read.
export const useLiveOffers = () => useRead(readLiveOffers, undefined);

// Whether the account has Cloud AI: undefined until it has said, null when it could not be read.
export const useCloudAnswers = () => useRead(readCloudAnswers, undefined);
