/** Grey rows that stand for a list while it loads. */
export function Placeholders({ count, label }: { count: number; label: string }) {
  return (
    <ul className="placeholders" aria-label={label}>
      {Array.from({ length: count }, (_, i) => (
        <li key={i} className="crow placeholder" />
      ))}
    </ul>
  );
}
