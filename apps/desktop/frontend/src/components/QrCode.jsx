// A link drawn as a QR code for a phone's camera; the link itself is kept
// in data-qr for tests and for copying.
import { useEffect, useRef } from "react";
import QRCode from "qrcode";

export function QrCode({ value, label }) {
  const canvas = useRef(null);
  useEffect(() => {
    if (canvas.current) QRCode.toCanvas(canvas.current, value, { width: 144, margin: 1 }).catch(() => undefined);
  }, [value]);
  return <canvas ref={canvas} width={144} height={144} role="img" aria-label={label} data-qr={value} />;
}
