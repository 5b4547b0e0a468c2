// The pairing link as a QR image; the encoder is loaded only when a link first needs one.
export async function qrDataUrl(text: string): Promise<string> {
  const { toDataURL } = await import('qrcode');
  return toDataURL(text, {
    errorCorrectionLevel: 'M',
    margin: 4,
    width: 320,
    color: { dark: '#111314', light: '#ffffff' },
  });
}
