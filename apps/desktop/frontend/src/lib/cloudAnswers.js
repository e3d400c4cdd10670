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

export function useLiveOffers() {
  const [offers, setOffers] = useState(null);
  useEffect(() => {
    let live = true;
    readLiveOffers().then((v) => live && setOffers(v));
    return () => {
      live = false;
    };
  }, []);
  return offers;
}
