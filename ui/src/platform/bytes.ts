// Binary data crosses the bridge as base64 text: the wire is JSON, and a
// typed array would arrive on the native side as an object of indices.

export type BytesLike = Uint8Array | ArrayBuffer | number[];

export function toBytes(data: BytesLike): Uint8Array {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return Uint8Array.from(data);
}

export function bytesToBase64(data: BytesLike): string {
  const bytes = toBytes(data);
  let binary = "";
  // Chunked so large buffers do not overflow the argument limit of fromCharCode.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
