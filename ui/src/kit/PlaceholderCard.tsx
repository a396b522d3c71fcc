/** A card of a select face's shape holding one line of tertiary text. */
export function PlaceholderCard({ text, tone = "muted" }: { text: string; tone?: "loading" | "muted" }) {
  return (
    <div className="varnox-placeholder-card" data-tone={tone}>
      {text}
    </div>
  );
}
