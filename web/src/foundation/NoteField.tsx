import type { ComponentProps } from 'react';

/** A note is one line: line breaks that come in by pasting become spaces, as in a text input. */
export const oneLine = (text: string): string => text.replace(/\r\n|[\r\n]/g, ' ');

/**
 * The field of a one-line note that wraps onto a second line, so that its
 * placeholder (an example of a note) and a long note show whole in a narrow
 * column instead of being cut at the field's edge.
 */
export function NoteField({ onValue, className, ...rest }: Omit<ComponentProps<'textarea'>, 'onChange' | 'rows'> & { onValue: (value: string) => void }) {
  return <textarea {...rest} rows={2} className={className ? `note-field ${className}` : 'note-field'} onChange={(e) => onValue(oneLine(e.target.value))} />;
}
