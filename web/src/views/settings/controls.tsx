import type { ReactNode } from 'react';

export function Toggle({ name, title, desc, checked, disabled, onChange }: {
  name: string; title: string; desc?: string; checked: boolean | null; disabled?: boolean; onChange: (on: boolean) => void;
}) {
  return (
    <label className="toggle-row" data-setting={name}>
      <span className="toggle-text">
        <strong>{title}</strong>
        {desc && <small>{desc}</small>}
      </span>
      <input type="checkbox" role="switch" name={name} checked={checked === true} disabled={disabled || checked === null} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

export function Block({ title, desc, children, className }: { title: string; desc?: string; children?: ReactNode; className?: string }) {
  return (
    <section className={className ? `settings-block ${className}` : 'settings-block'}>
      <h2>{title}</h2>
      {desc && <p className="hint">{desc}</p>}
      {children}
    </section>
  );
}

/** A number field that hands every change on at once; the shown value is the owner's. */
export function NumberField({ name, label, desc, value, min, max, onChange }: {
  name: string; label: string; desc?: string; value: number | null; min: number; max: number; onChange: (text: string) => void;
}) {
  return (
    <label className="field number-field">
      <span>{label}</span>
      <input type="number" name={name} min={min} max={max} value={value ?? ''} disabled={value === null} onChange={(e) => onChange(e.target.value)} />
      {desc && <small className="hint">{desc}</small>}
    </label>
  );
}
