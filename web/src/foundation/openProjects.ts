import type { RegisteredProject } from '../commands/types';

export interface OpenProjectsState {
  projects: RegisteredProject[];
  activeProjectPath: string | null;
  pendingByPath: Record<string, number>;
  restored: boolean;
}

export type OpenProjectsAction =
  | { type: 'restore'; projects: RegisteredProject[]; active: string | null }
  | { type: 'open'; project: RegisteredProject }
  | { type: 'select'; path: string }
  | { type: 'pending'; path: string; count: number }
  | { type: 'close'; path: string };

export const initialOpenProjects: OpenProjectsState = {
  projects: [],
  activeProjectPath: null,
  pendingByPath: {},
  restored: false,
};

export function openProjectsReducer(state: OpenProjectsState, action: OpenProjectsAction): OpenProjectsState {
  switch (action.type) {
    case 'restore':
      return { ...state, projects: action.projects, activeProjectPath: action.active, restored: true };
    case 'open': {
      const listed = state.projects.some((p) => p.path === action.project.path);
      return {
        ...state,
        projects: listed ? state.projects : [...state.projects, action.project],
        activeProjectPath: action.project.path,
      };
    }
    case 'select':
      return { ...state, activeProjectPath: action.path };
    case 'pending': {
      if (!state.projects.some((p) => p.path === action.path)) return state;
      if (state.pendingByPath[action.path] === action.count) return state;
      return { ...state, pendingByPath: { ...state.pendingByPath, [action.path]: action.count } };
    }
    case 'close': {
      if (!state.projects.some((p) => p.path === action.path)) return state;
      const projects = state.projects.filter((p) => p.path !== action.path);
      const pendingByPath = { ...state.pendingByPath };
      delete pendingByPath[action.path];
      const activeProjectPath =
        state.activeProjectPath === action.path ? (projects[0]?.path ?? null) : state.activeProjectPath;
      return { ...state, projects, pendingByPath, activeProjectPath };
    }
  }
}
