import { CircleAlert, Globe } from "lucide-react";
import { forgetFavicon, useFavicon } from "./favicon";

/** The row's 36 px icon: a red mark when exhausted, else the provider's icon or the globe. */
export function SubscriptionIcon({ website, exhausted, size = 36 }: { website: string | null; exhausted: boolean; size?: number }) {
  const favicon = useFavicon(exhausted ? null : website);
  const box = { width: size, height: size, borderRadius: size * 0.28 };
  if (exhausted)
    return (
      <span className="varnox-sub-icon" data-tone="exhausted" style={box}>
        <CircleAlert size={size * 0.5} aria-hidden />
      </span>
    );
  return (
    <span className="varnox-sub-icon" style={box}>
      {favicon ? (
        <img src={favicon} alt="" width={size * 0.6} height={size * 0.6} onError={() => website && forgetFavicon(website)} />
      ) : (
        <Globe size={size * 0.5} aria-hidden />
      )}
    </span>
  );
}
