import { Component, type ErrorInfo, type ReactNode } from 'react';
import { logError } from './logging';

interface State {
  failed: boolean;
}

// The fallback texts are fixed: the translation set-up itself may be what failed.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const trace = error instanceof Error ? (error.stack ?? error.message) : String(error);
    logError(`react render error: ${trace}\n${info.componentStack ?? ''}`);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="error-boundary" role="alert" style={{ padding: 24 }}>
        <h1>予期しないエラーが発生しました</h1>
        <p>アプリを再読み込みしてください。エラー内容はログフォルダに保存されています。</p>
        <button type="button" onClick={() => window.location.reload()}>
          再読み込み
        </button>
      </div>
    );
  }
}
