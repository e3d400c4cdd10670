// The page's words for a start that needs the on-device speech model, with
// a link to where its download shows.
import { SPEECH_MODEL_LINK, SPEECH_MODEL_MISSING } from "../lib/bindings/transcriptionBridge.js";
import { AppLink } from "./shell/AppLink.jsx";
import { ErrorMessage } from "./ErrorMessage.jsx";

// An error text as its alert; the speech model's text gets its link.
export function StartErrorAlert({ text, className }) {
  if (!text) return null;
  return (
    <ErrorMessage className={className}>
      {text}
      {text === SPEECH_MODEL_MISSING ? (
        <>
          {" "}
          <AppLink to={SPEECH_MODEL_LINK.to}>{SPEECH_MODEL_LINK.label}</AppLink>
        </>
      ) : null}
    </ErrorMessage>
  );
}
